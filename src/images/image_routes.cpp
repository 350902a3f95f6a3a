// Image routes and their content-addressed files. One image change runs at a time in the whole server (the single
// image permit, held from before the first check until the reply, and by the image job until it ends), so
// uploads, file stores, document changes and removal scans never overlap.
#include "images/image_routes.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/memory.hpp"
#include "common/random.hpp"
#include "common/rate_window.hpp"
#include "domain/document.hpp"
#include "roles/role_rules.hpp"
#include "images/internal/routes.hpp"
#include "images/process_image.hpp"
#include "runtime/blocking.hpp"
#include "server/commit.hpp"

namespace bm {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kUploadWindowSeconds = 60;
constexpr std::uint32_t kUploadWindowLimit = 10;
constexpr std::size_t kMaxExpressions = 150;

constexpr std::string_view kUnsupportedMethod = "Unsupported method";

bool is_hash(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_branding_kind(std::string_view kind) { return kind == "icon" || kind == "banner"; }

bool is_expression_name(std::string_view name) {
    if (name.size() < 2 || name.size() > 32) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

fs::path image_folder(const AppState& app, bool branding) {
    return *app.data_dir / (branding ? "branding" : "expressions");
}
std::string file_name(std::string_view kind, std::string_view hash) {
    return is_branding_kind(kind) ? std::string(kind) + "-" + std::string(hash) + ".webp" : std::string(hash) + ".webp";
}
std::string url_path(std::string_view kind, std::string_view hash) {
    return is_branding_kind(kind) ? "/branding/" + std::string(kind) + "/" + std::string(hash) + ".webp"
                                  : "/expressions/" + std::string(hash) + ".webp";
}

// Whether the document refers to a URL path: a branding member equal to it, or an expression whose path is it.
bool branding_refers(const Json& document, std::string_view kind, std::string_view path) {
    const Json* branding = find_field(document, "branding");
    if (!branding || !branding->is_object()) return false;
    const Json* value = find_field(*branding, kind);
    return value && value->is_string() && value->get_ref<const std::string&>() == path;
}
bool expressions_refer(const Json& document, std::string_view path) {
    const Json* list = find_field(document, "expressions");
    if (!list || !list->is_array()) return false;
    for (const Json& e : *list) {
        const Json* p = find_field(e, "path");
        if (p && p->is_string() && p->get_ref<const std::string&>() == path) return true;
    }
    return false;
}

Failure os_failure(std::string_view what, int err) {
    return Failure(std::string(what), {os_error_text(err)});
}

// Writes the bytes under a temporary name, flushes them, then publishes them under the content name without
// replacing anything: a content name never holds a partial file, and an existing one is used as it is.
Status store_image_file(const fs::path& folder, const std::string& name, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Failure("Image folder could not be created", {ec.message()});
    const fs::path target = folder / name;
    if (fs::exists(target, ec)) return success();
    const fs::path temp = folder / ("." + name + "." + new_uuid_v4() + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return os_failure("Image file could not be created", errno);
    int err = write_whole(fd, bytes);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::link(temp.c_str(), target.c_str()) != 0 && errno != EEXIST) {
        // File systems without hard links: a rename that refuses to replace does the same.
        err = errno;
        if ((err == EPERM || err == ENOTSUP || err == ENOSYS) &&
            (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0 || errno == EEXIST))
            err = 0;
    }
    ::unlink(temp.c_str());
    if (err != 0) return os_failure("Image file could not be written", err);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return success();
}

bool matches_branding_name(std::string_view name) {
    for (std::string_view kind : {"icon", "banner"}) {
        const std::string prefix = std::string(kind) + "-";
        if (name.starts_with(prefix) && name.ends_with(".webp") &&
            is_hash(name.substr(prefix.size(), name.size() - prefix.size() - 5)))
            return true;
    }
    return false;
}
bool matches_expression_name(std::string_view name) {
    return name.ends_with(".webp") && is_hash(name.substr(0, name.size() - 5));
}

// Deletes every image file of a folder that the document no longer refers to. Names of any other shape are
// never touched; failures are passed over.
void remove_unreferenced(const fs::path& folder, bool branding, const Json& document) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (branding) {
            if (!matches_branding_name(name)) continue;
            const std::size_t dash = name.find('-');
            const std::string kind = name.substr(0, dash);
            const std::string path = "/branding/" + kind + "/" + name.substr(dash + 1);
            if (!branding_refers(document, kind, path)) doomed.push_back(it->path());
        } else {
            if (!matches_expression_name(name)) continue;
            if (!expressions_refer(document, "/expressions/" + name)) doomed.push_back(it->path());
        }
        if (ec) break;
    }
    for (const fs::path& p : doomed) fs::remove(p, ec);
}

boost::asio::thread_pool& blocking_pool() { return Runtime::current()->blocking(); }

bool is_identity_encoding(const std::string* value) { return value == nullptr || *value == "identity"; }

std::optional<std::string> header_text(const std::string* value) {
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    return *value;
}

bool expression_exists(std::span<const Json> expressions, std::string_view kind, std::string_view name) {
    for (const Json& e : expressions)
        if (str_field(e, "kind") == kind && str_field(e, "name") == name) return true;
    return false;
}

// The upload's part of a PUT: encoding check, the image job (waited for at most `wait`) and the file store.
// Gives the new URL path.
boost::asio::awaitable<Result<std::string>> store_upload(AppState app, ChangeTarget target, HeaderList headers,
                                                         std::string body, Permit permit,
                                                         std::chrono::milliseconds wait) {
    auto header = [&](std::string_view name) -> const std::string* {
        for (const auto& [k, v] : headers)
            if (k == name) return &v;
        return nullptr;
    };
    if (!is_identity_encoding(header("content-encoding"))) co_return Failure("Compressed uploads unsupported");
    std::string declared = header_text(header("content-type")).value_or("");
    // The job holds its own copy of the permit: a job that outlives the wait keeps the slot until it ends. Whatever
    // ends the wait (its limit, or this request going away) tells the job to stop at its next row or frame.
    struct StopOnExit {
        std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
        ~StopOnExit() { flag->store(true); }
    } const stop_on_exit;
    auto stop = stop_on_exit.flag;
    auto job = [bytes = std::move(body), kind = target.kind, declared = std::move(declared), held = std::move(permit),
                stop]() mutable {
        Result<std::string> result = process_image(std::move(bytes), kind, declared, stop.get());
        // The decoders' buffers were freed but stay resident in the allocator's arenas: give them back.
        return_free_memory();
        return result;
    };
    std::optional<Result<std::string>> processed =
        co_await run_blocking_for(blocking_pool(), std::move(job), wait);
    if (!processed) co_return Failure("Image processing timed out");
    if (!*processed) co_return std::move(*processed).error();
    std::string webp = std::move(**processed);
    const std::string hash = sha256_hex(webp);
    auto store = [folder = image_folder(app, target.branding()), name = file_name(target.kind, hash),
                  bytes = std::move(webp)]() { return store_image_file(folder, name, bytes); };
    Status stored = co_await run_blocking(blocking_pool(), std::move(store));
    if (!stored) co_return std::move(stored).error();
    co_return url_path(target.kind, hash);
}

// Who may change images: early, the owner who is a member; at the commit, still the owner, with a session that did
// not run out while the image was processed (membership is not read again there).
RouteRule image_rule(std::shared_ptr<const Clock> clock, const std::string& member_id, std::int64_t token_expiry) {
    RouteRule rule;
    rule.early = [member_id](const Json& document) -> Status {
        if (!is_owner(document, member_id) || !is_member(document, member_id))
            return Failure("Only the owner can change images");
        return success();
    };
    rule.check = [clock = std::move(clock), member_id, token_expiry](const Json& document) -> Status {
        const std::uint64_t now = clock->unix_seconds();
        if (token_expiry <= 0 || now >= static_cast<std::uint64_t>(token_expiry) || !is_owner(document, member_id))
            return Failure("Image authorization expired");
        return success();
    };
    return rule;
}

// The change as one queued commit. Its rule is read again on the document the command meets, since the token may
// have run out or the ownership moved while the image was processed; the files nothing refers to any more go
// with the save that dropped the last reference, before the snapshots; the reply's body is built from the saved
// document into `body`. Everything it reaches is its own: it may run on another request's lock hold after this
// request went away, and the permit travels with it so that no other image change stores a file while its
// removal scan runs.
QueuedCommit image_change_commit(const AppState& app, const std::string& member_id, RouteRule rule,
                                 const ChangeTarget& t, const std::optional<std::string>& new_path, Permit permit,
                                 std::shared_ptr<Json> body) {
    CommitRequest request = ruled_request(member_id, set_image_command(t.kind, t.name, new_path), std::move(rule));
    request.after_save = [branding = image_folder(app, true), expressions = image_folder(app, false)](
                             ServerState& saved) {
        remove_unreferenced(branding, true, saved.store.document());
        remove_unreferenced(expressions, false, saved.store.document());
    };
    auto reply = [body = std::move(body), branding = t.branding(), held = std::move(permit)](
                     ServerState& state, const Result<CommitOutcome>& result) {
        if (!result) return;
        const Json& document = state.store.document();
        if (branding) {
            *body = Json{{"branding", field_or_null(document, "branding")}, {"serverId", field_or_null(document, "id")}};
        } else {
            *body = Json{{"ok", true}};
        }
    };
    return QueuedCommit{std::move(request), std::move(reply)};
}

}  // namespace

bool ChangeTarget::branding() const { return is_branding_kind(kind); }

std::optional<StoredPath> parse_stored_path(std::string_view path) {
    constexpr std::string_view kSuffix = ".webp";
    const std::string whole(path);
    if (!path.ends_with(kSuffix)) return std::nullopt;
    path.remove_suffix(kSuffix.size());
    for (std::string_view kind : {"icon", "banner"}) {
        const std::string prefix = "/branding/" + std::string(kind) + "/";
        if (path.starts_with(prefix) && is_hash(path.substr(prefix.size())))
            return StoredPath{std::string(kind), std::string(path.substr(prefix.size())), whole};
    }
    constexpr std::string_view kExpressions = "/expressions/";
    if (path.starts_with(kExpressions) && is_hash(path.substr(kExpressions.size())))
        return StoredPath{"", std::string(path.substr(kExpressions.size())), whole};
    return std::nullopt;
}

std::optional<ChangeTarget> parse_change_path(std::string_view path) {
    for (std::string_view kind : {"icon", "banner"})
        if (path == "/branding/" + std::string(kind)) return ChangeTarget{std::string(kind), ""};
    for (std::string_view kind : {"emoji", "gif"}) {
        const std::string prefix = "/expressions/" + std::string(kind) + "/";
        if (path.starts_with(prefix) && is_expression_name(path.substr(prefix.size())))
            return ChangeTarget{std::string(kind), std::string(path.substr(prefix.size()))};
    }
    return std::nullopt;
}

boost::asio::awaitable<Result<HttpResponse>> serve_stored_image(AppState app, std::string method, std::string path) {
    const std::optional<StoredPath> stored = parse_stored_path(path);
    if (method != "GET" && method != "HEAD") co_return Failure(std::string(kUnsupportedMethod));
    if (!stored) co_return Failure("Image not found");
    auto served = serve_stored(std::move(app), std::move(method), *stored);
    co_return co_await std::move(served);
}

boost::asio::awaitable<Result<HttpResponse>> serve_stored(AppState app, std::string method, StoredPath stored_path) {
    if (method != "GET" && method != "HEAD") co_return Failure(std::string(kUnsupportedMethod));
    const StoredPath* stored = &stored_path;
    const std::string& path = stored->path;
    {
        auto lock = co_await app.state->lock();
        const Json& document = lock->store.document();
        const bool referred = stored->kind.empty() ? expressions_refer(document, path)
                                                   : branding_refers(document, stored->kind, path);
        if (!referred) co_return Failure("Image not found");
    }
    const fs::path file = image_folder(app, !stored->kind.empty()) / file_name(stored->kind, stored->hash);
    // Sent in pieces as the client reads: a client that never reads holds no copy of the image.
    auto opened = FileBody::open(file.string());
    if (!opened) co_return Failure("Image file could not be read", {opened.error().message});
    HttpResponse response;
    response.status = 200;
    response.headers = {{"content-type", "image/webp"},
                        {"cache-control", "public, max-age=86400, immutable"},
                        {"cross-origin-resource-policy", "cross-origin"}};
    response.file = std::move(*opened);  // HEAD: the length only
    co_return response;
}

boost::asio::awaitable<Result<HttpResponse>> handle_image_change(AppState app, std::string member_id,
                                                                 std::int64_t token_expiry, std::string method,
                                                                 std::string path, HeaderList headers,
                                                                 std::string body) {
    return handle_image_change_waiting(std::move(app), std::move(member_id), token_expiry, std::move(method),
                                       std::move(path), std::move(headers), std::move(body), kImageJobWait);
}

boost::asio::awaitable<Result<HttpResponse>> handle_image_change_waiting(AppState app, std::string member_id,
                                                                         std::int64_t token_expiry, std::string method,
                                                                         std::string path, HeaderList headers,
                                                                         std::string body,
                                                                         std::chrono::milliseconds wait) {
    if (method != "PUT" && method != "DELETE") co_return Failure(std::string(kUnsupportedMethod));
    const std::optional<ChangeTarget> target = parse_change_path(path);
    if (!target) co_return Failure("Not found");
    auto change = change_image(std::move(app), std::move(member_id), token_expiry, std::move(method), *target,
                               std::move(headers), std::move(body), wait);
    co_return co_await std::move(change);
}

// g++ 12 takes the frame allocation of the coroutines awaited here, once inlined, for a mismatched new and delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<HttpResponse>> change_image(AppState app, std::string member_id, std::int64_t token_expiry,
                                                          std::string method, ChangeTarget target_value,
                                                          HeaderList headers, std::string body,
                                                          std::chrono::milliseconds wait) {
    if (method != "PUT" && method != "DELETE") co_return Failure(std::string(kUnsupportedMethod));
    const ChangeTarget* target = &target_value;
    const bool put = method == "PUT";

    std::optional<Permit> permit = app.image_jobs->try_acquire();
    if (!permit) co_return Failure("Image processing busy");

    const RouteRule rule = image_rule(app.clock, member_id, token_expiry);
    {
        auto lock = co_await app.state->lock();
        const Json& document = lock->store.document();
        if (Status allowed = check_rule_early(document, member_id, rule); !allowed) co_return std::move(allowed).error();
        const std::uint64_t now = lock->clock->unix_seconds();
        if (!count_in_window(lock->upload_window, now, kUploadWindowSeconds, kUploadWindowLimit))
            co_return Failure("Upload budget exceeded");
        if (put && !target->branding()) {
            const std::span<const Json> list = array_field(document, "expressions");
            if (list.size() >= kMaxExpressions || expression_exists(list, target->kind, target->name))
                co_return Failure(std::string(EXPRESSION_LIBRARY_FULL));
        }
    }

    std::optional<std::string> new_path;
    if (put) {
        auto upload = store_upload(app, *target, std::move(headers), std::move(body), *permit, wait);
        Result<std::string> stored = co_await std::move(upload);
        if (!stored) co_return std::move(stored).error();
        new_path = std::move(*stored);
    }

    auto reply_body = std::make_shared<Json>();
    QueuedCommit queued = image_change_commit(app, member_id, rule, *target, new_path, *permit, reply_body);
    Result<CommitOutcome> committed = co_await commit_queued(app, std::move(queued));
    if (!committed) co_return std::move(committed).error();
    co_return json_response(200, dump_compact(*reply_body));
}
#pragma GCC diagnostic pop

}  // namespace bm
