#include "store/community_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "common/files.hpp"
#include "common/memory.hpp"
#include "domain/normalize.hpp"
#include "store/internal/persist_batch.hpp"
#include "store/save_writer.hpp"
#include "store/store_file.hpp"

namespace bm {

namespace {

Failure os_failure(int err) { return Failure(os_error_text(err)); }

// A rename is durable only once the folder entry is on the device too. Best effort: some file systems
// refuse to sync a folder, and the store file itself is already complete either way.
void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

Json::array_t* events_array(Json& document) {
    if (!document.is_object()) return nullptr;
    auto& fields = document.get_ref<Json::object_t&>();
    auto found = fields.find("events");
    if (found == fields.end() || !found->second.is_array()) return nullptr;
    return &found->second.get_ref<Json::array_t&>();
}

// A temporary file on its way to becoming the store file. On every way out but its rename (a failure, a throw)
// it is closed and removed and the writer's kept text goes back to what the store file holds.
class TemporaryFile {
public:
    TemporaryFile(std::filesystem::path path, SaveWriter& writer) : path_(std::move(path)), writer_(writer) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (renamed_) return;
        if (created_) (void)::unlink(path_.c_str());  // its failure changes nothing for the caller
        writer_.rollback();
    }

    // Created exclusively; the file holds the community's secrets, so only its owner may read it, whatever the
    // umask.
    Status create() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) return os_failure(errno);
        created_ = true;
        return success();
    }
    int fd() const { return fd_; }
    // Flushed to the device and closed.
    Status sync_and_close() {
        if (::fsync(fd_) != 0) return os_failure(errno);
        const int closed = ::close(std::exchange(fd_, -1));
        if (closed != 0) return os_failure(errno);
        return success();
    }
    Status rename_over(const std::filesystem::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) return os_failure(errno);
        renamed_ = true;
        writer_.commit();
        return success();
    }

private:
    std::filesystem::path path_;
    SaveWriter& writer_;
    int fd_ = -1;
    bool created_ = false;
    bool renamed_ = false;
};

// Seals `copy` into a new temporary file and moves it over the store file.
Status replace_store_file(const PreparedSave::Target& target, const Json& copy, const EventLog* events,
                          const EventLog* appended) {
    std::filesystem::path temp = *target.path;
    temp.replace_extension(new_uuid_v4() + ".tmp");
    TemporaryFile file(std::move(temp), *target.writer);
    if (Status created = file.create(); !created) return created;
    if (Status written = target.writer->write(file.fd(), copy, target.storage_key, events, appended); !written)
        return written;
    if (Status synced = file.sync_and_close(); !synced) return synced;
    if (*target.before_rename)
        if (Status held = (*target.before_rename)(); !held) return held;
    if (Status renamed = file.rename_over(*target.path); !renamed) return renamed;
    sync_folder(target.path->parent_path());
    return success();
}

Status apply_change(const StoreChange& change, Json& copy, EventLog& events) {
    try {
        return change(copy, events);
    } catch (const Json::exception&) {
        // A value of an unexpected kind met by a writer; the copy is dropped and nothing is written.
        return Failure("Invalid state");
    }
}

// The log's entries back in the document, where the store file holds them.
Json with_events(Json document, const EventLog& log) {
    if (Json::array_t* events = events_array(document)) {
        Json all = log.to_array();
        *events = std::move(all.get_ref<Json::array_t&>());
    }
    return document;
}

// The events of `document` taken into a log; the document keeps an empty list.
EventLog take_events(Json& document) {
    Json::array_t* events = events_array(document);
    if (events == nullptr) return EventLog();
    Json taken(std::move(*events));
    *events = Json::array_t();
    return EventLog::from_array(taken);
}

// The store file's document and log in memory again; false when the file cannot be read or opened.
bool reload_from_file(CommunityStore& store) {
    store.writer.reset();
    std::string data;
    if (read_whole_file(store.path, data) != 0) return false;
    auto opened = open_store(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                             store.storage_key);
    OPENSSL_cleanse(data.data(), data.size());
    if (!opened) return false;
    hold_document(store, std::move(opened).value());
    return true;
}

// The store file's document and log, after a change that broke its promise to only append to the log was
// abandoned: what it removed cannot be put back otherwise. When even that fails, the log keeps what the change
// left of it, described anew by the index.
void reload_after_broken_promise(CommunityStore& store) {
    if (reload_from_file(store)) return;
    store.events_index = EventIndex::build(store.event_log);
}

// The debug comparison of the kept index with one made by a full scan; a difference is a fault of the
// upkeep, so the process stops where it shows.
void check_events_index(const CommunityStore& store) {
    if (store.events_index == EventIndex::build(store.event_log)) return;
    std::fprintf(stderr, "events index differs from a full scan of the document\n");
    std::abort();
}

// The working copy of a batch of appending changes, and its journal. The copy is the batch's own: the document
// readers see stays as it is until the batch is saved and swapped in, so the save may run while they read. The
// log is lent as it is: the changes append to it, and what they appended is split off before the save. A
// change's undo keeps only the keys it may alter when its caller names them, else the whole non-history part;
// the history collections are cut back to their lengths, never copied per change.
class WorkingCopy {
public:
    // Where the copy stood before a change: the history collections' and the log's lengths, and the copy's own
    // part (none before the first change: the document still holds it).
    struct Mark {
        std::vector<std::size_t> sizes;
        std::size_t logged = 0;
        std::optional<Json::object_t> rest;
        // The only keys the change may alter, when known: the undo keeps and puts back just these.
        std::optional<std::vector<std::string>> keys;
    };

    explicit WorkingCopy(CommunityStore& store)
        : store_(store), current_(store.document.get_ref<const Json::object_t&>()), copy_(store.document) {
        members_ = &copy_.get_ref<Json::object_t&>();
        for (const auto& [key, value] : *members_)
            if (is_history_key(key) && value.is_array()) histories_.push_back({key, value.size()});
        start_.logged = store.event_log.size();
        for (const History& history : histories_) start_.sizes.push_back(history.size);
    }

    Json& copy() { return copy_; }
    std::size_t start_logged() const { return start_.logged; }

    // False when a change replaced the copy itself, or removed or replaced a history collection.
    bool intact() const {
        if (!copy_.is_object() || &copy_.get_ref<const Json::object_t&>() != members_) return false;
        for (const History& history : histories_) {
            auto found = members_->find(history.key);
            if (found == members_->end() || !found->second.is_array()) return false;
        }
        return true;
    }

    std::optional<Mark> mark(bool first, const ChangeKeys& keys) const {
        if (first) {
            Mark mark = start_;
            mark.keys = keys;
            return mark;
        }
        if (!intact()) return std::nullopt;
        Mark mark;
        for (const History& history : histories_) mark.sizes.push_back(members_->find(history.key)->second.size());
        mark.logged = store_.event_log.size();
        mark.keys = keys;
        mark.rest.emplace();
        if (keys) {
            for (const std::string& key : *keys) {
                auto found = members_->find(key);
                if (found != members_->end() && !is_history(key)) mark.rest->emplace(key, found->second);
            }
            return mark;
        }
        for (const auto& [key, value] : *members_)
            if (!is_history(key)) mark.rest->emplace_hint(mark.rest->end(), key, value);
        return mark;
    }

    // Back to `mark`; false when a change shortened or replaced a history collection.
    bool undo(Mark mark) {
        if (!cut_back(mark.sizes)) return false;
        if (store_.event_log.size() > mark.logged) store_.event_log.truncate(mark.logged);
        const auto put_back = [&](const std::string& key) {
            if (mark.rest) {
                if (auto kept = mark.rest->find(key); kept != mark.rest->end())
                    members_->emplace(key, std::move(kept->second));
            } else if (auto kept = current_.find(key); kept != current_.end()) {
                members_->emplace(key, kept->second);
            }
        };
        if (mark.keys) {
            for (const std::string& key : *mark.keys) {
                if (is_history(key)) continue;
                members_->erase(key);
                put_back(key);
            }
            return true;
        }
        for (auto it = members_->begin(); it != members_->end();) {
            if (is_history(it->first)) {
                ++it;
            } else {
                it = members_->erase(it);
            }
        }
        if (mark.rest) {
            for (auto& [key, value] : *mark.rest) members_->emplace(key, std::move(value));
        } else {
            for (const auto& [key, value] : current_)
                if (!is_history(key)) members_->emplace(key, value);
        }
        return true;
    }

    // The batch is abandoned: the log is cut back to where it stood; the document was never touched. A change
    // that shortened the log broke its promise: the store file has what it removed.
    void abandon() {
        if (store_.event_log.size() > start_.logged) store_.event_log.truncate(start_.logged);
        if (store_.event_log.size() < start_.logged) reload_after_broken_promise(store_);
    }

private:
    struct History {
        std::string key;
        std::size_t size;
    };

    bool is_history(const std::string& key) const {
        for (const History& history : histories_)
            if (history.key == key) return true;
        return false;
    }

    bool cut_back(const std::vector<std::size_t>& sizes) {
        if (!intact()) return false;
        for (std::size_t i = 0; i < histories_.size(); ++i) {
            if (members_->find(histories_[i].key)->second.size() < sizes[i]) return false;
        }
        for (std::size_t i = 0; i < histories_.size(); ++i) {
            auto& entries = members_->find(histories_[i].key)->second.get_ref<Json::array_t&>();
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(sizes[i]), entries.end());
        }
        return true;
    }

    CommunityStore& store_;
    const Json::object_t& current_;
    Json copy_;
    Json::object_t* members_ = nullptr;
    std::vector<History> histories_;
    Mark start_;
};

// Appending changes on the working copy, each undone on refusal by its mark; what they appended to the log is
// split off into the prepared save.
Result<PreparedSave> prepare_appending(CommunityStore& store, std::span<const StoreChange> changes,
                                       std::span<const ChangeKeys> keys) {
    WorkingCopy work(store);
    PreparedSave prepared;
    prepared.results.reserve(changes.size());
    const ChangeKeys unknown;
    bool any_accepted = false;
    try {
        for (const StoreChange& change : changes) {
            const std::size_t i = prepared.results.size();
            std::optional<WorkingCopy::Mark> mark = work.mark(i == 0, i < keys.size() ? keys[i] : unknown);
            if (!mark) {
                work.abandon();
                return Failure("Invalid state");
            }
            Status applied = apply_change(change, work.copy(), store.event_log);
            if (!applied && !work.undo(std::move(*mark))) {
                work.abandon();
                return Failure("Invalid state");
            }
            any_accepted = any_accepted || applied.ok();
            prepared.results.push_back(std::move(applied));
        }
    } catch (...) {
        work.abandon();
        throw;
    }
    if (!any_accepted || store.event_log.size() < work.start_logged()) {
        work.abandon();
        if (any_accepted) return Failure("Invalid state");
        return prepared;
    }
    prepared.appended = store.event_log.split_off(work.start_logged());
    prepared.copy = std::move(work.copy());
    prepared.to_write = true;
    return prepared;
}

// A change that may do anything, on full copies of the document and the log.
PreparedSave prepare_whole(CommunityStore& store, const StoreChange& change) {
    PreparedSave prepared;
    prepared.copy = store.document;
    EventLog events = store.event_log;
    prepared.results.push_back(apply_change(change, prepared.copy, events));
    if (!prepared.results.front()) return prepared;
    prepared.whole_log = std::move(events);
    prepared.to_write = true;
    return prepared;
}

}  // namespace

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void LockFile::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void hold_document(CommunityStore& store, Json document) {
    store.event_log = take_events(document);
    store.document = std::move(document);
    store.events_index = EventIndex::build(store.event_log);
    // What the last save kept of the events' text describes another document now.
    if (store.writer) store.writer->forget();
    return_free_memory();
}

Json whole_document(const CommunityStore& store) { return with_events(store.document, store.event_log); }

boost::asio::awaitable<SaveOrder::Turn> SaveOrder::take() {
    AsyncMutex::Guard guard = co_await mutex_.lock();
    co_return Turn(this, std::move(guard));
}

std::optional<SaveOrder::Turn> SaveOrder::try_take() {
    std::optional<AsyncMutex::Guard> guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Turn(this, std::move(*guard));
}

Result<PreparedSave> prepare_save(CommunityStore& store, std::span<const StoreChange> changes, HistoryUse history,
                                  std::span<const ChangeKeys> keys) {
    const bool appends = history == HistoryUse::append_only && store.document.is_object();
    if (!appends && changes.size() != 1) return Failure("Invalid state");
    Result<PreparedSave> prepared =
        appends ? prepare_appending(store, changes, keys) : Result<PreparedSave>(prepare_whole(store, changes.front()));
    if (!prepared) return prepared;
    if (!store.writer) store.writer = std::make_shared<SaveWriter>();
    prepared->target = PreparedSave::Target{store.order.get(), &store.path, store.storage_key, store.writer,
                                            &store.event_log, &store.before_rename_ForTest};
    return prepared;
}

Status write_prepared(const SaveOrder::Turn& turn, const PreparedSave& prepared) {
    if (!prepared.to_write) return success();
    const PreparedSave::Target& target = prepared.target;
    if (!turn.holds(target.order) || !target.writer) return Failure("Invalid state");
    try {
        if (prepared.whole_log) return replace_store_file(target, prepared.copy, &*prepared.whole_log, nullptr);
        return replace_store_file(target, prepared.copy, target.log, &prepared.appended);
    } catch (...) {
        // The temporary file is gone and the writer rolled back: a failed save like any other.
        return Failure("Invalid state");
    }
}

namespace {

// The written batch swapped in. The store file holds it already, so nothing here may fail silently: when the
// log or its index cannot take the batch, memory is read back from the file; when even that fails the process
// ends, and the next start loads the file.
void take_written(CommunityStore& store, PreparedSave& prepared) noexcept {
    store.document = std::move(prepared.copy);
    try {
        if (store.settling_ForTest) store.settling_ForTest();
        if (prepared.whole_log) {
            store.event_log = std::move(*prepared.whole_log);
            store.events_index = EventIndex::build(store.event_log);
        } else {
            store.event_log.append_all(prepared.appended);
            store.events_index.catch_up(store.event_log);
        }
        return;
    } catch (...) {
    }
    try {
        if (reload_from_file(store)) return;
    } catch (...) {
    }
    stop_for_reload();
}

}  // namespace

void stop_for_reload() {
    std::fputs("The store file holds a change that memory could not take; stopping, so that the next start loads it\n",
               stderr);
    std::_Exit(EXIT_FAILURE);
}

Result<std::vector<Status>> settle_save(CommunityStore& store, PreparedSave prepared, Status written) {
    if (prepared.to_write && written) take_written(store, prepared);
    if (event_index_checks_enabled()) check_events_index(store);
    if (store.published) {
        try {
            store.published(store.document);
        } catch (...) {
            // Only a summary for readers that do not wait for the lock; the next swap publishes again.
        }
    }
    if (!written) return std::move(written).error();
    return std::move(prepared.results);
}

Result<std::vector<Status>> persist_batch(CommunityStore& store, std::span<const StoreChange> changes,
                                          HistoryUse history, std::span<const ChangeKeys> keys) {
    std::optional<SaveOrder::Turn> turn = store.order->try_take();
    if (!turn) return Failure("Invalid state");
    Result<PreparedSave> prepared = prepare_save(store, changes, history, keys);
    if (!prepared) {
        if (store.published) store.published(store.document);
        return std::move(prepared).error();
    }
    Status written = write_prepared(*turn, *prepared);
    return settle_save(store, std::move(*prepared), std::move(written));
}

Status persist_document(CommunityStore& store, const DocumentChange& change) {
    const StoreChange whole = [&change](Json& copy, EventLog&) { return change(copy); };
    Result<std::vector<Status>> results = persist_batch(store, std::span<const StoreChange>(&whole, 1), HistoryUse::any);
    if (!results) return std::move(results).error();
    return std::move(results->front());
}

namespace {

bool is_lower_uuid_v4(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// "community." + a version-4 UUID + ".tmp" for the store file "community.enc", as a save names it.
bool is_temporary_name(std::string_view name, std::string_view stem) {
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() != stem.size() + 1 + 36 + kSuffix.size()) return false;
    if (!name.starts_with(stem) || name[stem.size()] != '.' || !name.ends_with(kSuffix)) return false;
    return is_lower_uuid_v4(name.substr(stem.size() + 1, 36));
}

}  // namespace

void remove_stale_temporary_files(const std::filesystem::path& store_path) {
    namespace fs = std::filesystem;
    const fs::path folder = store_path.parent_path().empty() ? fs::path(".") : store_path.parent_path();
    const std::string stem = store_path.stem().string();
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return;
    for (const fs::directory_entry& entry : entries) {
        if (!is_temporary_name(entry.path().filename().string(), stem)) continue;
        std::error_code kind_ec;
        // Only plain files: a link or folder of that name is somebody else's.
        if (!fs::is_regular_file(entry.symlink_status(kind_ec)) || kind_ec) continue;
        std::error_code remove_ec;
        fs::remove(entry.path(), remove_ec);
    }
}

Status normalize_document(CommunityStore& store) { return persist_document(store, normalize_document_shape); }

}  // namespace bm
