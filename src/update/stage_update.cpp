/*
 * Stages a verified release into a new folder. stage_update fetches the signed manifest over HTTPS
 * under a size limit, reads the local release key, checks the Ed25519 signature over the decoded
 * payload, and parses and checks the manifest before anything touches the disk. StagingFolder then
 * serves as the download sink: on_head opens the binary file, on_chunk counts, hashes and writes
 * each chunk, and finish_binary checks the byte count and SHA-256 against the manifest before
 * syncing the file. After that, release.json and the manifest body as fetched are written. Any
 * failure after the folder exists goes through clean_up, which removes only the names this run
 * writes.
 */
#include "update/stage_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>
#include <openssl/evp.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/outbound_http.hpp"
#include "update/internal/release_steps.hpp"
#include "update/limited_body.hpp"
#include "update/release_manifest.hpp"

namespace bm {

namespace {

// Upper bound on a version string's length in bytes.
constexpr std::size_t kMaxVersionBytes = 64;
constexpr std::string_view kReleaseJson = "release.json";
constexpr std::string_view kManifestJson = "manifest.json";

// Changes only A–Z, leaving other bytes unchanged; it is used for the scheme comparisons and the
// digest comparison.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }


// Only ASCII letters, digits, dots and hyphens are allowed; for example, "1.4.0-rc1" passes and
// "1.4.0+b" fails.
bool is_valid_version(std::string_view version) {
    if (version.empty() || version.size() > kMaxVersionBytes) return false;
    for (char c : version)
        if (!is_ascii_alnum(c) && c != '.' && c != '-') return false;
    return true;
}

bool is_valid_digest(std::string_view digest) {
    if (digest.size() != 64) return false;
    for (char c : digest)
        if (!is_hex_digit(c)) return false;
    return true;
}

// Floors to whole seconds, so a time before the epoch rounds down instead of toward zero.
std::int64_t unix_seconds_signed(const Clock& clock) {
    return std::chrono::floor<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

Status write_all(int fd, std::string_view data) {
    if (int err = write_whole(fd, data); err != 0) return Failure(os_error_text(err));
    return success();
}

// Only ever a new file inside the folder this run made: a name that already exists, a planted link included, is
// refused rather than followed.
int create_new_file(int folder_fd, std::string_view name) {
    // Opens relative to the folder handle, not by path; the 0666 mode is still reduced by the
    // process umask.
    return ::openat(folder_fd, std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// The staging folder of one run: what it created, so that a failure removes exactly that and nothing else.
class StagingFolder {
public:
    // manifest_ is a reference, so the Manifest must outlive the folder; digest_ may be null, and
    // on_head checks for that.
    StagingFolder(std::filesystem::path destination, std::string binary_name, const Manifest& manifest)
        : destination_(std::move(destination)),
          binary_name_(std::move(binary_name)),
          manifest_(manifest),
          digest_(EVP_MD_CTX_new()) {}
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    // Only closes handles; files are removed only by clean_up.
    ~StagingFolder() {
        close_binary();
        if (folder_fd_ >= 0) ::close(folder_fd_);
    }

    Status create() {
        struct stat st;
        // If something appears between this check and mkdir, mkdir fails with its own error, so an
        // existing folder is never reused.
        if (::stat(destination_.c_str(), &st) == 0) return Failure("Staging destination already exists");
        if (::mkdir(destination_.c_str(), 0777) != 0) return Failure(os_error_text(errno));
        // Every later file operation goes through this handle, so a path swapped meanwhile cannot redirect it.
        folder_fd_ = ::open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder_fd_ < 0) {
            int err = errno;
            (void)::rmdir(destination_.c_str());
            return Failure(os_error_text(err));
        }
        return success();
    }

    // The reply's head: refuse an error status and a declared length other than the signed one, then open the
    // binary file, so that nothing is written for a reply that cannot be the release.
    Status on_head(const OutboundResponse& head) {
        // Status codes from 400 to 599 are refused; any other status goes on to open the file.
        if (head.status >= 400 && head.status <= 599) return http_status_failure(head.status);
        // A missing Content-Length is allowed, because on_chunk enforces the signed size on the
        // bytes actually received.
        if (head.content_length && *head.content_length != manifest_.size) return Failure("Binary length mismatch");
        fd_ = create_new_file(folder_fd_, binary_name_);
        if (fd_ < 0) return Failure(os_error_text(errno));
        // The file already exists when this fails; clean_up then unlinks it by name.
        if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1)
            return Failure("SHA-256 unavailable");
        return success();
    }

    // Each chunk is counted before it is hashed or written, so not one byte beyond the signed size reaches disk.
    Status on_chunk(std::string_view chunk) {
        // The comparison is written as a subtraction that cannot underflow, because received_
        // never exceeds the size; for example, with a size of 100 and 90 received, a chunk of 20
        // is more than the remaining 10 and is refused.
        if (chunk.size() > manifest_.size - received_) return Failure("Binary exceeds signed size");
        received_ += chunk.size();
        if (EVP_DigestUpdate(digest_.get(), chunk.data(), chunk.size()) != 1) return Failure("SHA-256 unavailable");
        return write_all(fd_, chunk);
    }

    Status finish_binary() {
        // A short body is caught by the count before the hash is finalized.
        if (received_ != manifest_.size) return Failure("Binary checksum mismatch");
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(digest_.get(), digest, &length) != 1) return Failure("SHA-256 unavailable");
        std::string actual = hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
        // The manifest's digest is lowered before comparison, so an uppercase digest in the
        // manifest still matches.
        if (actual != ascii_lower(manifest_.sha256)) return Failure("Binary checksum mismatch");
        // The data is synced before the file is closed, so success is reported only for contents
        // that reached the disk.
        if (::fsync(fd_) != 0) return Failure(os_error_text(errno));
        int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) return Failure(os_error_text(errno));
        return success();
    }

    Status write_file(std::string_view name, std::string_view content) {
        int fd = create_new_file(folder_fd_, name);
        if (fd < 0) return Failure(os_error_text(errno));
        Status written = write_all(fd, content);
        // The file is closed even after a failed write; the write error takes precedence over a
        // close error.
        int closed = ::close(fd);
        if (!written) return written;
        if (closed != 0) return Failure(os_error_text(errno));
        return success();
    }

    // Removes what this run may have written, then the folder if it is empty again. Every removal is allowed to
    // fail: most often the file was never written, and a folder someone else put something into stays.
    Failure clean_up(Failure failure) {
        close_binary();
        for (const std::string& name : {binary_name_, std::string(kReleaseJson), std::string(kManifestJson)})
            (void)::unlinkat(folder_fd_, name.c_str(), 0);
        ::close(folder_fd_);
        folder_fd_ = -1;
        (void)::rmdir(destination_.c_str());
        return failure;
    }

private:
    void close_binary() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::filesystem::path destination_;
    std::string binary_name_;
    int folder_fd_ = -1;
    // A reference to the caller's Manifest; it is not copied.
    const Manifest& manifest_;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest_;
    int fd_ = -1;
    // Body bytes accepted so far; it never exceeds manifest_.size.
    std::uint64_t received_ = 0;
};

// The lambdas capture the folder by reference, so it must outlive perform. The steps run in a
// fixed order: binary check, then release.json rebuilt from the parsed manifest, then
// manifest.json holding the signed body exactly as fetched.
Status download_release(OutboundHttp& client, const Manifest& manifest, const std::string& manifest_body,
                        StagingFolder& folder) {
    OutboundRequest request;
    request.url = manifest.url;
    request.timeout = RELEASE_REQUEST_TIMEOUT;
    OutboundSink sink{
        [&folder](const OutboundResponse& head) { return folder.on_head(head); },
        [&folder](std::string_view chunk) { return folder.on_chunk(chunk); },
    };
    Result<OutboundResponse> response = client.perform(request, sink);
    if (!response.ok()) return std::move(response).error();
    if (Status done = folder.finish_binary(); !done) return done;
    if (Status written = folder.write_file(kReleaseJson, manifest_to_pretty_json(manifest)); !written)
        return written;
    return folder.write_file(kManifestJson, manifest_body);
}

}  // namespace

// The order of the checks decides which message is reported. Equality fails at both bounds: a
// sequence equal to minimum_sequence is not newer, and expires_at equal to now counts as expired.
Status check_manifest(const Manifest& manifest, std::string_view target, std::uint64_t minimum_sequence,
                      std::int64_t now) {
    if (manifest.schema != 1 || manifest.store_format != 1) return Failure("Unsupported release/store format");
    if (manifest.target != target) return Failure("Release architecture mismatch");
    // A target that matches but has no known binary name is refused here.
    if (Result<std::string> name = artifact_name(manifest.target); !name) return std::move(name).error();
    if (manifest.sequence <= minimum_sequence) return Failure("Release is not newer than the installed release");
    if (manifest.expires_at <= now) return Failure("Release manifest expired");
    if (!is_valid_version(manifest.version)) return Failure("Invalid release version");
    // The size must be between 1 byte and MAX_RELEASE_BYTES, inclusive.
    if (manifest.size < 1 || manifest.size > MAX_RELEASE_BYTES) return Failure("Invalid binary size");
    if (!is_valid_digest(manifest.sha256)) return Failure("Invalid binary digest");
    auto url = boost::urls::parse_uri(manifest.url);
    if (!url) return Failure(url.error().message());
    // The binary's address may not carry credentials at all: they would be sent to whoever serves it.
    if (ascii_lower(url->scheme()) != "https" || !url->encoded_user().empty() || url->has_password())
        return Failure("Release URL must use HTTPS without credentials");
    return success();
}

Status stage_update(std::string_view manifest_url, const std::filesystem::path& key, std::string_view target,
                    std::uint64_t minimum_sequence, const std::filesystem::path& destination, const Clock& clock) {
    // The manifest address must parse and use HTTPS before any request is made.
    auto parsed_url = boost::urls::parse_uri(manifest_url);
    if (!parsed_url) return Failure(parsed_url.error().message());
    if (ascii_lower(parsed_url->scheme()) != "https") return Failure("Manifest must use HTTPS");

    // One client for both requests; no redirect is ever followed.
    OutboundHttp client(1);
    OutboundRequest manifest_request;
    manifest_request.url = std::string(manifest_url);
    manifest_request.timeout = RELEASE_REQUEST_TIMEOUT;
    // The raw body is kept as text, because it is written to manifest.json unchanged.
    Result<std::string> body = read_limited_body(client, manifest_request, MANIFEST_BODY_LIMIT);
    if (!body) return std::move(body).error();

    // Failures up to the folder's creation leave nothing on disk.
    Result<Bytes> release_key = read_release_key(key);
    if (!release_key) return std::move(release_key).error();
    // The time is read once, and every expiry check uses that value.
    const std::int64_t now = unix_seconds_signed(clock);

    Result<Signed> signed_manifest = parse_signed(*body);
    if (!signed_manifest) return std::move(signed_manifest).error();
    Result<Bytes> payload = base64_decode(signed_manifest->payload);
    if (!payload) return std::move(payload).error();
    Result<Bytes> signature = base64_decode(signed_manifest->signature);
    if (!signature) return std::move(signature).error();
    // The signature is checked before the payload is parsed, so only signed bytes reach the
    // manifest parser.
    if (Status verified = verify_release_signature(*payload, *signature, *release_key); !verified) return verified;

    Result<Manifest> manifest = parse_manifest(
        std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    if (!manifest) return std::move(manifest).error();
    if (Status checked = check_manifest(*manifest, target, minimum_sequence, now); !checked) return checked;
    // check_manifest has already accepted this target, so this lookup supplies the file name.
    Result<std::string> binary_name = artifact_name(manifest->target);
    if (!binary_name) return std::move(binary_name).error();

    // The folder holds a reference to *manifest, which lives until this function returns.
    StagingFolder folder(destination, *binary_name, *manifest);
    if (Status created = folder.create(); !created) return created;
    // clean_up returns the original failure after removing what was written.
    if (Status staged = download_release(client, *manifest, *body, folder); !staged)
        return folder.clean_up(std::move(staged).error());

    // The success line is printed only after the binary and both JSON files have been written.
    std::string line = "Verified release " + manifest->version + " staged at " + destination.string() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return success();
}

}  // namespace bm
