/*
 * Sets up a new community: it checks the issuer and name, leaves anything already at the
 * configuration path untouched, and fetches the issuer's key set, keeping its single EC P-256
 * public key. It then draws a storage key and an owner code and writes two files in order: the
 * owner code file first, then the configuration document. The document holds only the code's
 * SHA-256 hex digest. The form taking a SetupContext lets a caller supply the fetch, the output
 * and the id source.
 */
#include "setup/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>

#include <openssl/evp.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/outbound_http.hpp"
#include "common/random.hpp"
#include "setup/config.hpp"
#include "setup/platform.hpp"
#include "update/limited_body.hpp"

namespace bm {

namespace {

// Counted in Unicode code points, not bytes.
constexpr std::size_t kMaxNameChars = 60;
constexpr std::size_t kStorageKeySize = 32;
// 24 random bytes encode to exactly 32 URL-safe base64 characters with no padding, since 24 is a
// multiple of 3.
constexpr std::size_t kOwnerCodeBytes = 24;
constexpr std::string_view kKeySetPath = "/.well-known/jwks.json";

// A file this run created, open for writing; closed when the run ends.
class NewFile {
public:
    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Creates the file exclusively, readable and writable by this account only, writes `data` and flushes it
    // to the storage device. Failures carry the operating system's description.
    Status create(const std::filesystem::path& path, std::string_view data) {
        // O_CREAT with O_EXCL fails if the name already exists, even as a link, so an earlier file
        // is never overwritten.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) return Failure(os_error_text(errno));
        // The umask may only take bits away; make the mode exact whatever it was.
        if (::fchmod(fd_, 0600) != 0) return Failure(os_error_text(errno));
        if (int err = write_whole(fd_, data); err != 0) return Failure(os_error_text(err));
        // Without fsync the data could still sit only in the cache when the success line is
        // printed.
        if (::fsync(fd_) != 0) return Failure(os_error_text(errno));
        return success();
    }

private:
    int fd_ = -1;
};

// Compared exactly, so a trailing slash or another scheme is refused.
bool is_accepted_issuer(std::string_view issuer) {
    return issuer == kPlatformOrigin || issuer == kDevelopmentPlatformOrigin;
}

bool is_valid_name(std::string_view name) {
    // A name of only white space is refused; with the limit of 60, a 60-code-point name passes and
    // a 61-code-point one fails.
    if (trim_white_space(name).empty()) return false;
    return count_code_points(name) <= kMaxNameChars;
}

// The one EC P-256 public key of the platform's key set.
Result<Json> single_platform_key(const Json& key_set) {
    const Json* keys = find_field(key_set, "keys");
    if (keys == nullptr || !keys->is_array()) return Failure("Invalid platform verification keys");
    // An empty list and a list of two are both refused, so the configuration records exactly one
    // key.
    if (keys->size() != 1) return Failure("Unexpected platform key");
    const Json& key = keys->front();
    const Json* kty = find_field(key, "kty");
    const Json* crv = find_field(key, "crv");
    bool ec_p256 = kty != nullptr && kty->is_string() && kty->get_ref<const std::string&>() == "EC" &&
                   crv != nullptr && crv->is_string() && crv->get_ref<const std::string&>() == "P-256";
    // A private part, whatever its value, means the platform published a secret: refuse it.
    if (!ec_p256 || find_field(key, "d") != nullptr) return Failure("Unexpected platform key");
    return key;
}

}  // namespace

Result<std::string> fetch_platform_key_set(const std::string& url) {
    OutboundRequest request;
    request.url = url;
    request.timeout = kKeySetTimeout;
    return read_limited_body(outbound_http(), request, kKeySetBodyLimit);
}

Status run_setup(const std::filesystem::path& config, const std::string& name, const std::string& issuer) {
    SetupContext context{&fetch_platform_key_set, std::cout, system_id_source()};
    return run_setup(config, name, issuer, context);
}

Status run_setup(const std::filesystem::path& config, const std::string& name, const std::string& issuer,
                 const SetupContext& context) {
    if (!is_accepted_issuer(issuer)) return Failure("Unsupported platform issuer");
    if (!is_valid_name(name)) return Failure("Invalid community name");

    // Whatever exists at the path (a file, a folder, a link to one) is kept as it is.
    struct stat existing;
    // stat follows links, so a link to an existing target counts as existing; a dangling link
    // fails here but is still refused by the exclusive open later.
    if (::stat(config.c_str(), &existing) == 0) {
        context.out << "Existing configuration preserved\n" << std::flush;
        return success();
    }

    // An empty path or a bare root such as "/" has no relative part and is refused before any
    // folder is made.
    if (!config.has_relative_path()) return Failure("Missing configuration directory");
    std::filesystem::path folder = data_folder(config);
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return Failure(os_error_text(ec.value()));
    }

    // The origins carry no trailing slash, so appending kKeySetPath puts the key set path directly
    // under the origin.
    Result<std::string> body = context.fetch(issuer + std::string(kKeySetPath));
    if (!body) return std::move(body).error();
    Result<Json> key_set = parse_json(*body);
    if (!key_set) return std::move(key_set).error();
    Result<Json> platform_key = single_platform_key(*key_set);
    if (!platform_key) return std::move(platform_key).error();

    Bytes storage_key = random_bytes(kStorageKeySize);
    Bytes owner_code_bytes = random_bytes(kOwnerCodeBytes);
    std::string owner_code = base64_encode(owner_code_bytes, Base64Alphabet::url_safe, Base64Padding::unpadded);

    std::string id = context.ids.new_id();
    Json document = Json::object();
    document["id"] = id;
    document["name"] = name;
    document["issuer"] = issuer;
    document["publicJwk"] = std::move(*platform_key);
    document["storageKey"] = base64_encode(storage_key);
    document["setupHash"] = sha256_hex(owner_code);

    std::filesystem::path code_path = folder / kOwnerCodeFileName;
    NewFile code_file;
    // If the code file cannot be written, no configuration file is created.
    if (Status st = code_file.create(code_path, owner_code + "\n"); !st) return st;
    NewFile config_file;
    if (Status st = config_file.create(config, dump_pretty(document)); !st) return st;

    // Reached only after both files have been flushed to the device.
    context.out << "Community " << id << " configured. Owner code file: " << code_path.string() << "\n" << std::flush;
    return success();
}

}  // namespace bm
