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
#include "roles/role_rules.hpp"
#include "runtime/blocking.hpp"
#include "server/commit.hpp"
#include "store/file_records.hpp"

namespace bm {

namespace {

using Reply = Result<HttpResponse>;
using boost::asio::awaitable;

// A route's own conditions, read early on a hold of their own and again when its change is committed.
using Conditions = std::function<Status(const Json& document)>;

// One request, owned by its coroutine. The /files lock is held for the whole request: the upload records and the
// chunk files change only under it, so what the request read of them stays true until it is done. Everything
// else it read (membership, access, rights, rooms, the owner) may change meanwhile, and is read again when the
// change is committed.
struct FilesCall {
    const AppState& app;
    std::string member;
    std::string method;
    FilesPath path;
    std::string body;
    std::filesystem::path folder;  // the "files" folder
    std::int64_t now = 0;          // Unix seconds
    FreeSpaceQuery free_space;
};

Failure os_failure(int err) { return Failure(os_error_text(err)); }

// Every file route's rule: the files' gate, then the route's own conditions (none: the gate alone).
RouteRule files_rule(Conditions conditions) { return RouteRule{CommitGate::files_member, std::move(conditions)}; }

// The files rule with these conditions, run early on a short hold.
awaitable<Status> check_files_rule(const FilesCall& call, Conditions conditions) {
    auto checking = bm::check_early(call.app, call.member, files_rule(std::move(conditions)));
    co_return co_await std::move(checking);
}

// A change of the upload records through the commit queue. Its rule (owned: the commit may run after this
// request stopped waiting) is read again on the document the change meets.
awaitable<Status> save(const FilesCall& call, Command command, Conditions conditions) {
    QueuedCommit queued{ruled_request(call.member, std::move(command), files_rule(std::move(conditions))), nullptr};
    Result<CommitOutcome> committed = co_await commit_queued(call.app, std::move(queued));
    if (!committed) co_return std::move(committed).error();
    co_return success();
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

// A chunk written and flushed, replacing what a failed attempt may have left at its index.
Status write_chunk(const std::filesystem::path& file, const std::string& bytes) {
    if (Status deleted = delete_chunk(file); !deleted) return deleted;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);  // the member's own
    if (fd < 0) return os_failure(errno);
    int err = write_whole(fd, bytes);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    // A partly written file stays; the next attempt at this index, a cancel or the purge removes it.
    if (err != 0) return os_failure(err);
    return success();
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

awaitable<Reply> limits_report(const FilesCall& call) {
    Result<std::uint64_t> free = call.free_space(call.folder);
    if (!free) co_return std::move(free).error();
    Json report;
    const std::function<void(const Json&)> read = [&](const Json& doc) {
        report = Json{{"availableBytes", *free},
                      {"maxFileBytes", stored_limit(doc, "maxFileBytes")},
                      {"storageBytes", stored_limit(doc, "storageBytes")},
                      {"usedBytes", reserved_total(doc)}};
    };
    auto reading = read_document(call.app, read);
    co_await std::move(reading);
    co_return json_reply(report);
}

bool valid_limit(const Json& body, const char* key) {
    const Json* value = find_field(body, key);
    if (value == nullptr) return false;
    std::optional<std::uint64_t> n = non_negative_integer(*value);
    return n.has_value() && *n <= MAX_JSON_INTEGER;
}

awaitable<Reply> limits(const FilesCall& call) {
    if (call.method == "GET") {
        auto report = limits_report(call);
        co_return co_await std::move(report);
    }
    if (call.method != "PUT") co_return Failure("Unsupported method");
    Result<Json> body = parse_json(call.body);
    Conditions rules = [member = call.member, body](const Json& doc) -> Status {
        if (!is_owner(doc, member)) return Failure("Owner required");
        if (!body) return body.error();
        if (!valid_limit(*body, "maxFileBytes") || !valid_limit(*body, "storageBytes")) return Failure("Invalid limit");
        const std::uint64_t storage = *non_negative_integer((*body)["storageBytes"]);
        if (storage != 0 && storage < reserved_total(doc)) return Failure("Budget below existing storage");
        return success();
    };
    // What is refused never waits in the commit queue.
    auto checking = check_files_rule(call, rules);
    if (Status refused = co_await std::move(checking); !refused) co_return std::move(refused).error();
    Command command = set_file_limits_command(*body);
    auto saving = save(call, std::move(command), std::move(rules));
    if (Status saved = co_await std::move(saving); !saved) co_return std::move(saved).error();
    auto report = limits_report(call);
    co_return co_await std::move(report);
}

// --- POST /files -----------------------------------------------------------------------------------------------

// Unfinished uploads older than a day go, chunk files first. What is purged stays purged when a later step fails.
awaitable<Status> purge_stale_uploads(const FilesCall& call) {
    std::vector<std::pair<std::string, std::uint64_t>> stale;  // key, the record's `next`
    const std::function<void(const Json&)> read = [&](const Json& doc) {
        const Json* files = find_field(doc, "files");
        for (const std::string& key : stale_uploads(doc, call.now - UPLOAD_TTL))
            stale.emplace_back(key, read_file_record(files != nullptr ? *find_field(*files, key) : Json()).next);
    };
    auto reading = read_document(call.app, read);
    co_await std::move(reading);
    for (const auto& [key, next] : stale) {
        // A key that is no UUID never named a chunk file.
        if (Result<std::string> id = canonical_id(key); id) {
            if (Status deleted = delete_chunks(call.folder, *id, next); !deleted) co_return deleted;
        }
        auto removing = save(call, remove_upload_command(key), nullptr);
        if (Status removed = co_await std::move(removing); !removed) co_return removed;
    }
    co_return success();
}

// Every condition of a new upload, in the order they are answered. `free` is the volume's free space asked
// before the commit (a failed query fails the request at its turn).
Status upload_allowed(const Json& doc, const std::string& member, const Json& body, const Result<std::uint64_t>& free) {
    const std::string room(str_field(body, "roomId"));
    if (find_chat_room(array_field(doc, "rooms"), room) == nullptr ||
        !has_permission(doc, member, "viewChannel", room) || !has_permission(doc, member, "sendMessages", room))
        return Failure("Channel access denied");

    const Json* size_field = find_field(body, "size");
    const std::optional<std::uint64_t> size = size_field == nullptr ? std::nullopt : non_negative_integer(*size_field);
    if (!size || *size < 1 || *size > MAX_JSON_INTEGER) return Failure("Invalid size");
    const std::uint64_t reserved = reserved_bytes(*size);

    const FileLimits limits = read_file_limits(doc);
    if (limits.max_file_bytes != 0 && limits.max_file_bytes < *size) return Failure("File exceeds server limit");
    if (limits.storage_bytes != 0 && saturating_add(reserved_total(doc), reserved) > limits.storage_bytes)
        return Failure("Storage budget exhausted");

    if (!free) return free.error();
    const std::uint64_t pending = pending_reserved(doc);
    const std::uint64_t available = *free > pending ? *free - pending : 0;
    if (available <= saturating_add(reserved, DISK_HEADROOM)) return Failure("Insufficient disk space");
    // Nobody's unfinished uploads may reserve more than a quarter of the free space beyond the headroom, so one
    // member's reservations never lock everybody else out of uploading.
    if (saturating_add(pending_reserved_of(doc, member), reserved) > (*free - DISK_HEADROOM) / MAX_UPLOAD_SHARE)
        return Failure("Insufficient disk space");

    if (unfinished_upload_count(doc, member) >= MAX_UNFINISHED_UPLOADS)
        return Failure("Too many unfinished uploads");
    return success();
}

awaitable<Reply> create_upload(const FilesCall& call) {
    auto purging = purge_stale_uploads(call);
    if (Status purged = co_await std::move(purging); !purged) co_return std::move(purged).error();
    Result<Json> body = parse_json(call.body);
    if (!body) co_return std::move(body).error();
    Result<std::uint64_t> free = call.free_space(call.folder);
    Conditions rules = [member = call.member, body = *body, free](const Json& doc) {
        return upload_allowed(doc, member, body, free);
    };
    auto checking = check_files_rule(call, rules);
    if (Status refused = co_await std::move(checking); !refused) co_return std::move(refused).error();

    const std::uint64_t size = non_negative_integer(field_or_null(*body, "size")).value_or(0);
    const std::string id = new_uuid_v4();
    Command command = create_upload_command(id, str_field(*body, "roomId"), call.member, size, reserved_bytes(size),
                                            call.now);
    auto saving = save(call, std::move(command), std::move(rules));
    if (Status saved = co_await std::move(saving); !saved) co_return std::move(saved).error();
    co_return json_reply(Json{{"id", id}});
}

// --- the upload routes -----------------------------------------------------------------------------------------

// `next` as stored, when it is a non-negative integer.
bool next_is(const Json& raw, std::uint64_t expected) {
    const Json* next = find_field(raw, "next");
    if (next == nullptr) return false;
    std::optional<std::uint64_t> n = non_negative_integer(*next);
    return n.has_value() && *n == expected;
}

enum class UploadStep { cancel, complete, store_chunk, download_chunk };

// What an upload route asks, parsed from its path before the document is read.
struct UploadAsk {
    std::string member;
    std::string method;
    std::string id;     // canonical
    std::string piece;  // the path's third piece; empty when there is none
    bool has_piece = false;
    std::uint64_t body_size = 0;
    std::int64_t now = 0;
};

struct UploadPlan {
    UploadStep step = UploadStep::download_chunk;
    FileRecord record;
    std::uint64_t index = 0;
};

// Every condition of an upload route, in the order they are answered.
Result<UploadPlan> plan_upload(const Json& doc, const UploadAsk& ask) {
    const Json* files = find_field(doc, "files");
    const Json* raw = files == nullptr ? nullptr : find_field(*files, ask.id);
    if (raw == nullptr || !raw->is_object()) return Failure("File unavailable");
    UploadPlan plan;
    plan.record = read_file_record(*raw);
    const FileRecord& record = plan.record;
    if (!record.complete && ask.method != "DELETE" && record.created < ask.now - UPLOAD_TTL)
        return Failure("Upload expired");
    if (find_room(array_field(doc, "rooms"), record.room) == nullptr ||
        !has_permission(doc, ask.member, "viewChannel", record.room))
        return Failure("Channel access denied");
    const std::uint64_t chunks = chunk_count(record.size);

    if (!ask.has_piece) {
        if (ask.method != "DELETE") return Failure("Missing chunk");
        if (record.owner != ask.member || record.complete)
            return Failure("Only your unfinished uploads can be cancelled");
        plan.step = UploadStep::cancel;
        return plan;
    }
    if (ask.method == "POST" && ask.piece == "complete") {
        if (record.owner != ask.member || !has_permission(doc, ask.member, "sendMessages", record.room) ||
            !next_is(*raw, chunks))
            return Failure("Upload incomplete");
        plan.step = UploadStep::complete;
        return plan;
    }
    Result<std::uint64_t> index = parse_index(ask.piece);
    if (!index) return std::move(index).error();
    if (*index >= chunks) return Failure("Invalid chunk");
    plan.index = *index;
    if (ask.method == "PUT") {
        if (record.owner != ask.member || record.complete || !next_is(*raw, *index) ||
            !has_permission(doc, ask.member, "sendMessages", record.room))
            return Failure("Upload closed");
        if (ask.body_size != chunk_body_length(record.size, *index)) return Failure("Invalid chunk size");
        plan.step = UploadStep::store_chunk;
        return plan;
    }
    if (ask.method == "GET") {
        if (!record.complete) return Failure("File unavailable");
        plan.step = UploadStep::download_chunk;
        return plan;
    }
    return Failure("File unavailable");
}

// The plan's conditions, early and again at the commit: the step must still be allowed.
Conditions plan_rules(UploadAsk ask) {
    return [ask = std::move(ask)](const Json& doc) -> Status {
        Result<UploadPlan> plan = plan_upload(doc, ask);
        if (!plan) return std::move(plan).error();
        return success();
    };
}

Reply download_chunk(const FilesCall& call, const UploadAsk& ask, const UploadPlan& plan) {
    // Sent in pieces as the client reads, never read whole.
    auto opened = FileBody::open(chunk_path(call.folder, ask.id, plan.index).string());
    if (!opened) return std::move(opened).error();
    HttpResponse reply;
    reply.status = 200;
    reply.headers = {{"content-type", "application/octet-stream"},
                     {"content-disposition", "attachment"},
                     {"cache-control", "no-store"}};
    reply.file = std::move(*opened);
    return reply;
}

// Written and flushed off the I/O threads and without the state lock; recorded through the commit queue.
awaitable<Reply> store_chunk(FilesCall& call, const UploadAsk& ask, const UploadPlan& plan) {
    Result<std::uint64_t> free = call.free_space(call.folder);
    if (!free) co_return std::move(free).error();
    if (saturating_add(call.body.size(), DISK_HEADROOM) >= *free) co_return Failure("Disk full");

    const std::filesystem::path file = chunk_path(call.folder, ask.id, plan.index);
    auto bytes = std::make_shared<const std::string>(std::move(call.body));
    // The job owns what it reads: it runs to its end even when this request goes away meanwhile.
    auto job = [file, bytes] { return write_chunk(file, *bytes); };
    auto writing = run_blocking(std::move(job));
    if (Status written = co_await std::move(writing); !written) co_return std::move(written).error();

    const std::uint64_t written = saturating_add(plan.record.written, bytes->size());
    Command command = record_chunk_command(ask.id, plan.index, written);
    auto saving = save(call, std::move(command), plan_rules(ask));
    if (Status saved = co_await std::move(saving); !saved) {
        (void)::unlink(file.c_str());  // the record still expects this index; its outcome changes nothing
        co_return std::move(saved).error();
    }
    co_return ok_reply();
}

// The "files" folder, made on first use. Owner-only, like the store: the chunks are the members' files.
Status make_files_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!folder.parent_path().empty()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return Failure(ec.message());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(errno);
    if (!std::filesystem::is_directory(folder, ec)) return os_failure(ENOTDIR);
    return success();
}

// One upload's route: its rule (the gate and the plan) on one short hold, the step's own work, and the commit,
// which reads the rule again.
awaitable<Reply> upload_route(FilesCall& call) {
    const FilesPath& path = call.path;
    UploadAsk ask{call.member, call.method, path.id, path.piece, path.has_piece, call.body.size(), call.now};

    std::optional<UploadPlan> plan;
    const Conditions plan_now = [&](const Json& doc) -> Status {
        Result<UploadPlan> made = plan_upload(doc, ask);
        if (!made) return std::move(made).error();
        plan = std::move(*made);
        return success();
    };
    auto reading = check_files_rule(call, plan_now);
    if (Status read_ok = co_await std::move(reading); !read_ok) co_return std::move(read_ok).error();
    if (Status folder = make_files_folder(call.folder); !folder) co_return std::move(folder).error();

    switch (plan->step) {
        case UploadStep::download_chunk:
            co_return download_chunk(call, ask, *plan);
        case UploadStep::store_chunk: {
            auto storing = store_chunk(call, ask, *plan);
            co_return co_await std::move(storing);
        }
        case UploadStep::complete: {
            auto saving = save(call, complete_upload_command(ask.id), plan_rules(ask));
            if (Status saved = co_await std::move(saving); !saved) co_return std::move(saved).error();
            co_return ok_reply();
        }
        case UploadStep::cancel: {
            // The record goes first: a kill or a failed deletion after the save leaves chunk files no record names,
            // which start-up removes, never a record that accepts chunks whose files are gone.
            auto removing = save(call, remove_upload_command(ask.id), plan_rules(ask));
            if (Status removed = co_await std::move(removing); !removed) co_return std::move(removed).error();
            (void)delete_chunks(call.folder, ask.id, plan->record.next);
            co_return ok_reply();
        }
    }
    co_return Failure("File unavailable");
}

awaitable<Reply> serve_files(FilesCall& call) {
    // An upload's own rule holds the gate; every other request is gated first, its path's refusal after.
    if (call.path.kind == FilesPath::Kind::upload) {
        auto routing = upload_route(call);
        co_return co_await std::move(routing);
    }
    auto gating = check_files_rule(call, nullptr);
    if (Status allowed = co_await std::move(gating); !allowed) co_return std::move(allowed).error();
    if (Status folder = make_files_folder(call.folder); !folder) co_return std::move(folder).error();
    switch (call.path.kind) {
        case FilesPath::Kind::collection:
            if (call.method == "POST") {
                auto creating = create_upload(call);
                co_return co_await std::move(creating);
            }
            co_return Failure("Invalid path");
        case FilesPath::Kind::limits: {
            auto limiting = limits(call);
            co_return co_await std::move(limiting);
        }
        case FilesPath::Kind::unusable:
        case FilesPath::Kind::upload:
            break;
    }
    co_return call.path.refusal.value_or(Failure("Invalid path"));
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

}  // namespace

bool is_files_path(std::string_view path) { return path == "/files" || path.starts_with("/files/"); }

FilesPath parse_files_path(std::string_view path) {
    if (path == "/files") return FilesPath{FilesPath::Kind::collection};
    if (path == "/files/limits") return FilesPath{FilesPath::Kind::limits};
    const std::vector<std::string_view> pieces = path_pieces(path);
    if (pieces.size() < 2 || pieces.size() > 3)
        return FilesPath{FilesPath::Kind::unusable, {}, {}, false, Failure("Invalid path")};
    Result<std::string> id = canonical_id(pieces[1]);
    if (!id) return FilesPath{FilesPath::Kind::unusable, {}, {}, false, std::move(id).error()};
    const bool has_piece = pieces.size() == 3;
    return FilesPath{FilesPath::Kind::upload, std::move(*id), has_piece ? std::string(pieces[2]) : std::string(),
                     has_piece, std::nullopt};
}

Result<std::uint64_t> volume_free_space(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &info) != 0) return os_failure(errno);
    // The space an unprivileged writer may still use.
    return saturating_mul(static_cast<std::uint64_t>(info.f_bavail), static_cast<std::uint64_t>(info.f_frsize));
}

boost::asio::awaitable<Result<HttpResponse>> handle_files(AppState state, std::string member_id, std::string method,
                                                          FilesPath path, std::string body) {
    auto request = handle_files_with(FilesEnv{}, std::move(state), std::move(member_id), std::move(method),
                                     std::move(path), std::move(body));
    co_return co_await std::move(request);
}

boost::asio::awaitable<Result<HttpResponse>> handle_files_with(FilesEnv env, AppState state, std::string member_id,
                                                               std::string method, FilesPath path,
                                                               std::string body) {
    // Requests to /files run one at a time, file work included; the state lock is taken only to read the
    // document and to commit, so envelopes and other changes go on while a chunk is written.
    AsyncMutex::Guard files_turn = co_await state.files_lock->lock();
    const Clock& clock = *state.clock;
    const std::filesystem::path data_dir = *state.data_dir;
    FilesCall call{state,
                   std::move(member_id),
                   std::move(method),
                   std::move(path),
                   std::move(body),
                   data_dir / "files",
                   static_cast<std::int64_t>(clock.unix_seconds()),
                   std::move(env.free_space)};
    auto serving = serve_files(call);
    co_return co_await std::move(serving);
}

}  // namespace bm
