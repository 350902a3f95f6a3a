#include "files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "access/access.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "domain/document.hpp"
#include "roles/permissions.hpp"
#include "server/commit.hpp"
#include "store/file_records.hpp"

namespace bm {

namespace {

using Reply = Result<HttpResponse>;

// Everything one request needs once the lock is held.
struct FilesRequest {
    ServerState& state;
    const std::string& member;
    const std::string& method;
    const std::string& path;
    const std::string& body;
    std::filesystem::path folder;  // the "files" folder
    std::int64_t now = 0;          // Unix seconds
    const FreeSpaceQuery& free_space;

    const Json& document() const { return state.store.document; }
};

Failure os_failure(int err) { return Failure(os_error_text(err)); }

// A change of the upload records, through the one commit (the lock is held for the whole request).
Status save(const FilesRequest& req, Command command) {
    auto committed = commit(req.state, CommitRequest{req.member, std::move(command)});
    if (!committed) return std::move(committed).error();
    return success();
}

HttpResponse json_reply(const Json& value) { return json_response(200, dump_compact(value)); }
HttpResponse ok_reply() { return json_reply(Json{{"ok", true}}); }

std::filesystem::path chunk_path(const std::filesystem::path& folder, const std::string& id, std::uint64_t index) {
    return folder / (id + "-" + std::to_string(index));
}

// Removes a chunk file; one that is not there is no failure.
Status delete_chunk(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return os_failure(errno);
    return success();
}

// Chunk files 0 to `next` inclusive: `next` may hold a partly written file of a failed attempt.
Status delete_chunks(const std::filesystem::path& folder, const std::string& id, std::uint64_t next) {
    for (std::uint64_t index = 0;; ++index) {
        if (Status deleted = delete_chunk(chunk_path(folder, id, index)); !deleted) return deleted;
        if (index == next) return success();
    }
}

// Ids read from a path or from the document are re-formatted before they name a file: only the canonical
// lower-case hyphenated text of a parsed UUID ever reaches the file system.
Result<std::string> canonical_id(std::string_view text) {
    Result<Bytes> parsed = parse_uuid(text);
    if (!parsed) return Failure::wrapping("Invalid upload id", parsed.error());
    return format_uuid(*parsed);
}

// Unsigned decimal: ASCII digits after an optional "+", leading zeros allowed, nothing else, no overflow.
Result<std::uint64_t> parse_index(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    if (text.empty() || text.front() < '0' || text.front() > '9') return Failure("Invalid chunk index");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return Failure("Invalid chunk index");
    return value;
}

// --- /files/limits ---------------------------------------------------------------------------------------------

Json stored_limit(const Json& document, const char* key) {
    const Json* stored = find_field(document, "fileLimits");
    if (stored == nullptr) return document.contains("fileLimits") ? Json(nullptr) : Json(0);
    const Json* value = find_field(*stored, key);
    return value == nullptr ? Json(nullptr) : *value;
}

Reply limits_report(const FilesRequest& req) {
    Result<std::uint64_t> free = req.free_space(req.folder);
    if (!free) return std::move(free).error();
    const Json& doc = req.document();
    return json_reply(Json{{"availableBytes", *free},
                           {"maxFileBytes", stored_limit(doc, "maxFileBytes")},
                           {"storageBytes", stored_limit(doc, "storageBytes")},
                           {"usedBytes", reserved_total(doc)}});
}

bool valid_limit(const Json& body, const char* key) {
    const Json* value = find_field(body, key);
    if (value == nullptr) return false;
    std::optional<std::uint64_t> n = non_negative_integer(*value);
    return n.has_value() && *n <= MAX_JSON_INTEGER;
}

Reply limits(const FilesRequest& req, std::uint64_t used) {
    if (req.method == "GET") return limits_report(req);
    if (req.method != "PUT") return Failure("Unsupported method");
    const Json* owner = find_field(req.document(), "ownerId");
    if (owner == nullptr || !owner->is_string() || owner->get_ref<const std::string&>() != req.member)
        return Failure("Owner required");
    Result<Json> body = parse_json(req.body);
    if (!body) return std::move(body).error();
    if (!valid_limit(*body, "maxFileBytes") || !valid_limit(*body, "storageBytes")) return Failure("Invalid limit");
    const std::uint64_t storage = *non_negative_integer((*body)["storageBytes"]);
    if (storage != 0 && storage < used) return Failure("Budget below existing storage");
    if (Status saved = save(req, set_file_limits_command(*body)); !saved) return std::move(saved).error();
    return limits_report(req);
}

// --- POST /files -----------------------------------------------------------------------------------------------

// Unfinished uploads older than a day go, chunk files first. What is purged stays purged when a later step fails.
Status purge_stale_uploads(const FilesRequest& req) {
    for (const std::string& key : stale_uploads(req.document(), req.now - UPLOAD_TTL)) {
        const Json* files = find_field(req.document(), "files");
        const FileRecord record = read_file_record(files != nullptr ? *find_field(*files, key) : Json());
        // A key that is no UUID never named a chunk file.
        if (Result<std::string> id = canonical_id(key); id) {
            if (Status deleted = delete_chunks(req.folder, *id, record.next); !deleted) return deleted;
        }
        if (Status removed = save(req, remove_upload_command(key)); !removed) return removed;
    }
    return success();
}

Reply create_upload(const FilesRequest& req) {
    if (Status purged = purge_stale_uploads(req); !purged) return std::move(purged).error();
    const Json& doc = req.document();
    const std::uint64_t used = reserved_total(doc);

    Result<Json> body = parse_json(req.body);
    if (!body) return std::move(body).error();
    const std::string room(str_field(*body, "roomId"));
    if (find_chat_room(array_field(doc, "rooms"), room) == nullptr ||
        !has_permission(doc, req.member, "viewChannel", room) || !has_permission(doc, req.member, "sendMessages", room))
        return Failure("Channel access denied");

    const Json* size_field = find_field(*body, "size");
    const std::optional<std::uint64_t> size = size_field == nullptr ? std::nullopt : non_negative_integer(*size_field);
    if (!size || *size < 1 || *size > MAX_JSON_INTEGER) return Failure("Invalid size");
    const std::uint64_t reserved = reserved_bytes(*size);

    const FileLimits limits = read_file_limits(doc);
    if (limits.max_file_bytes != 0 && limits.max_file_bytes < *size) return Failure("File exceeds server limit");
    if (limits.storage_bytes != 0 && saturating_add(used, reserved) > limits.storage_bytes)
        return Failure("Storage budget exhausted");

    Result<std::uint64_t> free = req.free_space(req.folder);
    if (!free) return std::move(free).error();
    const std::uint64_t pending = pending_reserved(doc);
    const std::uint64_t available = *free > pending ? *free - pending : 0;
    if (available <= saturating_add(reserved, DISK_HEADROOM)) return Failure("Insufficient disk space");
    // Nobody's unfinished uploads may reserve more than a quarter of the free space beyond the headroom, so one
    // member's reservations never lock everybody else out of uploading.
    if (saturating_add(pending_reserved_of(doc, req.member), reserved) > (*free - DISK_HEADROOM) / MAX_UPLOAD_SHARE)
        return Failure("Insufficient disk space");

    if (unfinished_upload_count(doc, req.member) >= MAX_UNFINISHED_UPLOADS)
        return Failure("Too many unfinished uploads");

    const std::string id = new_uuid_v4();
    if (Status saved = save(req, create_upload_command(id, room, req.member, *size, reserved, req.now)); !saved)
        return std::move(saved).error();
    return json_reply(Json{{"id", id}});
}

// --- the upload routes -----------------------------------------------------------------------------------------

// Valid until the first save of the request: `raw` points into the document.
struct Upload {
    std::string id;  // canonical
    const Json& raw;
    FileRecord record;
    std::uint64_t chunks = 0;
};

// `next` as stored, when it is a non-negative integer.
bool next_is(const Json& raw, std::uint64_t expected) {
    const Json* next = find_field(raw, "next");
    if (next == nullptr) return false;
    std::optional<std::uint64_t> n = non_negative_integer(*next);
    return n.has_value() && *n == expected;
}

Reply store_chunk(const FilesRequest& req, const Upload& up, std::uint64_t index) {
    if (up.record.owner != req.member || up.record.complete || !next_is(up.raw, index) ||
        !has_permission(req.document(), req.member, "sendMessages", up.record.room))
        return Failure("Upload closed");
    if (req.body.size() != chunk_body_length(up.record.size, index)) return Failure("Invalid chunk size");

    Result<std::uint64_t> free = req.free_space(req.folder);
    if (!free) return std::move(free).error();
    if (saturating_add(req.body.size(), DISK_HEADROOM) >= *free) return Failure("Disk full");

    const std::filesystem::path file = chunk_path(req.folder, up.id, index);
    if (Status deleted = delete_chunk(file); !deleted) return std::move(deleted).error();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);  // the member's own
    if (fd < 0) return os_failure(errno);
    int err = write_whole(fd, req.body);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (err != 0) {
        // The partial file stays; the next attempt at this index, a cancel or the purge removes it.
        ::close(fd);
        return os_failure(err);
    }
    // Read the record before the save replaces the document it points into.
    const FileRecord record = up.record;
    const std::uint64_t written = saturating_add(record.written, req.body.size());
    if (Status saved = save(req, record_chunk_command(up.id, index, written)); !saved) {
        (void)::unlink(file.c_str());  // the record still expects this index; its outcome changes nothing
        ::close(fd);
        return std::move(saved).error();
    }
    ::close(fd);
    return ok_reply();
}

Reply complete_upload(const FilesRequest& req, const Upload& up) {
    if (up.record.owner != req.member || !has_permission(req.document(), req.member, "sendMessages", up.record.room) ||
        !next_is(up.raw, up.chunks))
        return Failure("Upload incomplete");
    if (Status saved = save(req, complete_upload_command(up.id)); !saved) return std::move(saved).error();
    return ok_reply();
}

Reply download_chunk(const FilesRequest& req, const Upload& up, std::uint64_t index) {
    if (!up.record.complete) return Failure("File unavailable");
    // Sent in pieces as the client reads, never read whole.
    auto opened = FileBody::open(chunk_path(req.folder, up.id, index).string());
    if (!opened) return std::move(opened).error();
    HttpResponse reply;
    reply.status = 200;
    reply.headers = {{"content-type", "application/octet-stream"},
                     {"content-disposition", "attachment"},
                     {"cache-control", "no-store"}};
    reply.file = std::move(*opened);
    return reply;
}

Reply cancel_upload(const FilesRequest& req, const Upload& up) {
    if (up.record.owner != req.member || up.record.complete)
        return Failure("Only your unfinished uploads can be cancelled");
    // The record goes first: a kill or a failed deletion after the save leaves chunk files no record names, which
    // start-up removes, never a record that accepts chunks whose files are gone.
    if (Status removed = save(req, remove_upload_command(up.id)); !removed) return std::move(removed).error();
    (void)delete_chunks(req.folder, up.id, up.record.next);
    return ok_reply();
}

std::vector<std::string_view> path_pieces(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t slash = path.find('/');
        pieces.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return pieces;
        path.remove_prefix(slash + 1);
    }
}

Reply upload_route(const FilesRequest& req) {
    const std::vector<std::string_view> pieces = path_pieces(req.path);
    if (pieces.size() < 2 || pieces.size() > 3) return Failure("Invalid path");
    Result<std::string> id = canonical_id(pieces[1]);
    if (!id) return std::move(id).error();

    const Json& doc = req.document();
    const Json* files = find_field(doc, "files");
    const Json* raw = files == nullptr ? nullptr : find_field(*files, *id);
    if (raw == nullptr || !raw->is_object()) return Failure("File unavailable");
    const FileRecord record = read_file_record(*raw);
    if (!record.complete && req.method != "DELETE" && record.created < req.now - UPLOAD_TTL)
        return Failure("Upload expired");
    if (find_room(array_field(doc, "rooms"), record.room) == nullptr ||
        !has_permission(doc, req.member, "viewChannel", record.room))
        return Failure("Channel access denied");
    const Upload upload{*id, *raw, record, chunk_count(record.size)};

    if (pieces.size() == 2) return req.method == "DELETE" ? cancel_upload(req, upload) : Failure("Missing chunk");
    if (req.method == "POST" && pieces[2] == "complete") return complete_upload(req, upload);
    Result<std::uint64_t> index = parse_index(pieces[2]);
    if (!index) return std::move(index).error();
    if (*index >= upload.chunks) return Failure("Invalid chunk");
    if (req.method == "PUT") return store_chunk(req, upload, *index);
    if (req.method == "GET") return download_chunk(req, upload, *index);
    return Failure("File unavailable");
}

Reply serve_files(const FilesRequest& req) {
    const Json& doc = req.document();
    if (!is_member(doc, req.member)) return Failure("Membership required");
    if (!has_community_access(doc, req.member)) return Failure("Password required");
    std::error_code ec;
    if (!req.folder.parent_path().empty()) std::filesystem::create_directories(req.folder.parent_path(), ec);
    if (ec) return Failure(ec.message());
    // Owner-only, like the store: the chunks are the members' files.
    if (::mkdir(req.folder.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(errno);
    if (!std::filesystem::is_directory(req.folder, ec)) return os_failure(ENOTDIR);
    const std::uint64_t used = reserved_total(doc);

    if (req.path == "/files" && req.method == "POST") return create_upload(req);
    if (req.path == "/files/limits") return limits(req, used);
    return upload_route(req);
}

}  // namespace

Result<std::uint64_t> volume_free_space(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &info) != 0) return os_failure(errno);
    // The space an unprivileged writer may still use.
    return saturating_mul(static_cast<std::uint64_t>(info.f_bavail), static_cast<std::uint64_t>(info.f_frsize));
}

boost::asio::awaitable<Result<HttpResponse>> handle_files(AppState state, std::string member_id, std::string method,
                                                          std::string path, std::string body) {
    auto request = handle_files_with(FilesEnv{}, std::move(state), std::move(member_id), std::move(method),
                                     std::move(path), std::move(body));
    co_return co_await std::move(request);
}

boost::asio::awaitable<Result<HttpResponse>> handle_files_with(FilesEnv env, AppState state, std::string member_id,
                                                               std::string method, std::string path,
                                                               std::string body) {
    // The lock is held until the reply is ready, file work included: requests to /files run one at a time.
    auto lock = co_await state.state->lock();
    const Clock& clock = env.clock != nullptr ? *env.clock : *state.clock;
    const std::filesystem::path data_dir = state.data_dir ? *state.data_dir : std::filesystem::path();
    const FilesRequest req{*lock,
                           member_id,
                           method,
                           path,
                           body,
                           data_dir / "files",
                           static_cast<std::int64_t>(clock.unix_seconds()),
                           env.free_space};
    co_return serve_files(req);
}

}  // namespace bm
