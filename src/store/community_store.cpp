#include "store/community_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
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

// Seals what `write` gives the writer into a new temporary file and moves it over the store file.
Status replace_store_file(const PreparedSave::Target& target, const std::function<Status(SaveWriter&, int fd)>& write) {
    std::filesystem::path temp = *target.path;
    temp.replace_extension(new_uuid_v4() + ".tmp");
    TemporaryFile file(std::move(temp), *target.writer);
    if (Status created = file.create(); !created) return created;
    if (Status written = write(*target.writer, file.fd()); !written) return written;
    if (Status synced = file.sync_and_close(); !synced) return synced;
    if (*target.before_rename)
        if (Status held = (*target.before_rename)(); !held) return held;
    if (Status renamed = file.rename_over(*target.path); !renamed) return renamed;
    // A rename is durable only once the folder entry is on the device too; the file holds the batch either way.
    target.journal->sync_folder(*target.clock, *target.path);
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

// The working copy of a batch of appending changes, and its journal. The document readers see stays as it is
// until the batch is saved and swapped in, so the save may run while they read. The copy owns a copy only of the
// keys the batch's changes may alter (every key when one of them does not say which); while the changes run,
// under the state lock, the document lends it the other keys' values and the history collections, and takes
// them back before the lock is let go: what the changes appended to a history collection is split off, as what
// they appended to the log is. A change's undo keeps only the keys it may alter when its caller names them, else
// the copy's own part; the history collections are cut back to their lengths, never copied per change.
//
// A lent value must come back as it went: a change that replaces, removes or resizes one (or shortens a history
// collection) broke its promise, and the store is read back from its file.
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

    // `altered`: the keys the batch may alter; none: any key.
    WorkingCopy(CommunityStore& store, const std::optional<std::set<std::string, std::less<>>>& altered)
        : store_(store), current_(store.document.get_ref<Json::object_t&>()), copy_(Json::object()) {
        members_ = &copy_.get_ref<Json::object_t&>();
        start_.logged = store.event_log.size();
        try {
            for (auto& [key, value] : current_) {
                const bool history = is_history_key(key) && value.is_array();
                if (!history && (!altered || altered->contains(key))) {
                    members_->emplace_hint(members_->end(), key, value);
                    continue;
                }
                auto slot = members_->emplace_hint(members_->end(), key, nullptr);
                lent_.push_back(Lent{key, &value, history, identity_of(value), value.size(),
                                     value.is_object() || value.is_array() ? Json() : value});
                slot->second.swap(value);
                if (history) start_.sizes.push_back(slot->second.size());
            }
        } catch (...) {
            give_back();
            throw;
        }
    }
    WorkingCopy(const WorkingCopy&) = delete;
    WorkingCopy& operator=(const WorkingCopy&) = delete;
    ~WorkingCopy() { give_back(); }

    Json& copy() { return copy_; }
    std::size_t start_logged() const { return start_.logged; }

    // False when a change replaced the copy itself, or a lent value, or removed or resized one that is not a
    // history collection.
    bool intact() const {
        if (!copy_.is_object() || &copy_.get_ref<const Json::object_t&>() != members_) return false;
        for (const Lent& lent : lent_) {
            auto found = members_->find(lent.key);
            if (found == members_->end() || identity_of(found->second) != lent.identity) return false;
            if (lent.history) {
                if (!found->second.is_array()) return false;
            } else if (lent.identity != nullptr ? found->second.size() != lent.size
                                                : !json_equal(found->second, lent.scalar)) {
                return false;
            }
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
        for (const Lent& lent : lent_)
            if (lent.history) mark.sizes.push_back(members_->find(lent.key)->second.size());
        mark.logged = store_.event_log.size();
        mark.keys = keys;
        mark.rest.emplace();
        if (keys) {
            for (const std::string& key : *keys) {
                auto found = members_->find(key);
                if (found != members_->end() && !is_lent(key)) mark.rest->emplace(key, found->second);
            }
            return mark;
        }
        for (const auto& [key, value] : *members_)
            if (!is_lent(key)) mark.rest->emplace_hint(mark.rest->end(), key, value);
        return mark;
    }

    // Back to `mark`; false when a change broke the promise on a lent value.
    bool undo(Mark mark) {
        if (!cut_back(mark.sizes)) return false;
        store_.event_log.truncate(mark.logged);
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
                if (is_lent(key)) continue;
                members_->erase(key);
                put_back(key);
            }
            return true;
        }
        for (auto it = members_->begin(); it != members_->end();) {
            if (is_lent(it->first)) {
                ++it;
            } else {
                it = members_->erase(it);
            }
        }
        if (mark.rest) {
            for (auto& [key, value] : *mark.rest) members_->emplace(key, std::move(value));
        } else {
            for (const auto& [key, value] : current_)
                if (!is_lent(key)) members_->emplace(key, value);
        }
        return true;
    }

    // The batch is done with the copy: what it appended to each history collection, moved out of it, and the
    // keys whose values stay the document's; the lent values go back, and the copy keeps only its own part.
    void finish(PreparedSave& prepared) {
        for (const Lent& lent : lent_) prepared.unchanged_keys.push_back(lent.key);
        std::size_t h = 0;
        for (const Lent& lent : lent_) {
            if (!lent.history) continue;
            auto& entries = members_->find(lent.key)->second.get_ref<Json::array_t&>();
            const auto from = entries.begin() + static_cast<std::ptrdiff_t>(start_.sizes[h++]);
            if (from == entries.end()) continue;
            Json::array_t added;
            added.reserve(static_cast<std::size_t>(entries.end() - from));
            prepared.appended_history.emplace_back(lent.key, Json::array_t());
            added.insert(added.end(), std::make_move_iterator(from), std::make_move_iterator(entries.end()));
            entries.erase(from, entries.end());
            prepared.appended_history.back().second = std::move(added);
        }
        give_back();
    }

    // The batch is abandoned: the history collections and the log are cut back to where they stood and the lent
    // values go back; the document was never touched otherwise. A change that broke its promise on what it was
    // lent: the store file has what it changed.
    void abandon() {
        const bool kept = given_back_ || (intact() && cut_back(start_.sizes));
        give_back();
        if (store_.event_log.size() >= start_.logged) store_.event_log.truncate(start_.logged);
        if (!kept || store_.event_log.size() < start_.logged) reload_after_broken_promise(store_);
    }

private:
    // A value the document lent to the copy: where it goes back, and how it looked (the same stored value, of the
    // same size, or an equal scalar).
    struct Lent {
        std::string key;
        Json* home;
        bool history;
        const void* identity;
        std::size_t size;
        Json scalar;
    };

    static const void* identity_of(const Json& value) {
        switch (value.type()) {
            case Json::value_t::object: return &value.get_ref<const Json::object_t&>();
            case Json::value_t::array: return &value.get_ref<const Json::array_t&>();
            default: return nullptr;
        }
    }

    bool is_lent(const std::string& key) const {
        for (const Lent& lent : lent_)
            if (lent.key == key) return true;
        return false;
    }

    bool cut_back(const std::vector<std::size_t>& sizes) {
        if (!intact()) return false;
        std::size_t h = 0;
        for (const Lent& lent : lent_)
            if (lent.history && members_->find(lent.key)->second.size() < sizes[h++]) return false;
        h = 0;
        for (const Lent& lent : lent_) {
            if (!lent.history) continue;
            auto& entries = members_->find(lent.key)->second.get_ref<Json::array_t&>();
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(sizes[h++]), entries.end());
        }
        return true;
    }

    // Each lent value back home, as it is now; the copy drops its place. Runs once.
    void give_back() noexcept {
        if (given_back_) return;
        given_back_ = true;
        if (!copy_.is_object()) return;
        auto& members = copy_.get_ref<Json::object_t&>();
        for (Lent& lent : lent_) {
            auto found = members.find(lent.key);
            if (found == members.end()) continue;
            lent.home->swap(found->second);
            members.erase(found);
        }
    }

    CommunityStore& store_;
    Json::object_t& current_;
    Json copy_;
    Json::object_t* members_ = nullptr;
    std::vector<Lent> lent_;
    Mark start_;
    bool given_back_ = false;
};

// The keys the changes of a batch may alter together; none when one of them may alter any.
std::optional<std::set<std::string, std::less<>>> keys_of_batch(std::size_t changes, std::span<const ChangeKeys> keys) {
    if (keys.size() < changes) return std::nullopt;
    std::set<std::string, std::less<>> all;
    for (std::size_t i = 0; i < changes; ++i) {
        if (!keys[i]) return std::nullopt;
        all.insert(keys[i]->begin(), keys[i]->end());
    }
    return all;
}

// Appending changes on the working copy, each undone on refusal by its mark; what they appended to the log and
// the history collections is split off into the prepared save.
Result<PreparedSave> prepare_appending(CommunityStore& store, std::span<const StoreChange> changes,
                                       std::span<const ChangeKeys> keys) {
    WorkingCopy work(store, keys_of_batch(changes.size(), keys));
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
        if (!any_accepted || !work.intact() || store.event_log.size() < work.start_logged()) {
            work.abandon();
            if (any_accepted) return Failure("Invalid state");
            return prepared;
        }
        prepared.appended = store.event_log.split_off(work.start_logged());
        work.finish(prepared);
    } catch (...) {
        work.abandon();
        throw;
    }
    prepared.copy = std::move(work.copy());
    prepared.to_write = true;
    return prepared;
}

// A change that may do anything, on full copies of the document and the log.
PreparedSave prepare_whole(CommunityStore& store, const StoreChange& change) {
    PreparedSave prepared;
    prepared.copy = store.document;
    EventLog events = store.event_log.copy_with_room();
    prepared.results.push_back(apply_change(change, prepared.copy, events));
    if (!prepared.results.front()) return prepared;
    prepared.whole_log = std::move(events);
    prepared.to_write = true;
    return prepared;
}

// The document a batch saves, member by member in key order: the batch's own keys from its copy, the others
// (and the history entries before the batch's) as the document holds them.
std::vector<SavedMember> saved_members(const Json& document, const PreparedSave& prepared) {
    const auto& own = prepared.copy.get_ref<const Json::object_t&>();
    const auto appended_to = [&](const std::string& key) -> const Json::array_t* {
        for (const auto& [history, entries] : prepared.appended_history)
            if (history == key) return &entries;
        return nullptr;
    };
    std::vector<SavedMember> members;
    members.reserve(document.size() + own.size());
    auto next = own.begin();
    for (const auto& [key, value] : document.get_ref<const Json::object_t&>()) {
        // A key of the batch's own that its copy no longer holds was removed.
        if (std::find(prepared.unchanged_keys.begin(), prepared.unchanged_keys.end(), key) ==
            prepared.unchanged_keys.end())
            continue;
        for (; next != own.end() && next->first < key; ++next) members.push_back({next->first, &next->second});
        members.push_back({key, &value, appended_to(key)});
    }
    for (; next != own.end(); ++next) members.push_back({next->first, &next->second});
    return members;
}

// A written batch swapped into the document: its own keys replace the document's (one it no longer holds is gone)
// and its history entries follow the document's. Room for them is made first: past that nothing allocates, so
// the document changes whole or not at all.
void swap_in(Json& document, PreparedSave& prepared) {
    if (prepared.unchanged_keys.empty()) {
        document = std::move(prepared.copy);
        return;
    }
    auto& members = document.get_ref<Json::object_t&>();
    auto& own = prepared.copy.get_ref<Json::object_t&>();
    for (auto& [key, added] : prepared.appended_history) {
        auto& entries = members.find(key)->second.get_ref<Json::array_t&>();
        const std::size_t needed = entries.size() + added.size();
        if (needed > entries.capacity()) entries.reserve(std::max(needed, 2 * entries.capacity()));
    }
    const auto is_unchanged = [&](const std::string& key) {
        return std::find(prepared.unchanged_keys.begin(), prepared.unchanged_keys.end(), key) !=
               prepared.unchanged_keys.end();
    };
    for (auto it = members.begin(); it != members.end();) {
        if (!is_unchanged(it->first) && !own.contains(it->first)) {
            it = members.erase(it);
        } else {
            ++it;
        }
    }
    while (!own.empty()) {
        auto found = members.find(own.begin()->first);
        if (found == members.end()) {
            members.insert(own.extract(own.begin()));
        } else {
            found->second.swap(own.begin()->second);
            own.erase(own.begin());
        }
    }
    for (auto& [key, added] : prepared.appended_history) {
        auto& entries = members.find(key)->second.get_ref<Json::array_t&>();
        entries.insert(entries.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    }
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
                                            &store.event_log, &store.document, &store.before_rename_ForTest,
                                            &store.journal, store.clock};
    return prepared;
}

namespace {

Status write_batch(const SaveOrder::Turn& turn, const PreparedSave& prepared) {
    const PreparedSave::Target& target = prepared.target;
    if (!turn.holds(target.order) || !target.writer || !target.document || !target.journal || !target.clock)
        return Failure("Invalid state");
    try {
        if (prepared.whole_log)
            return replace_store_file(target, [&](SaveWriter& writer, int fd) {
                return writer.write(fd, prepared.copy, target.storage_key, &*prepared.whole_log);
            });
        if (prepared.unchanged_keys.empty())
            return replace_store_file(target, [&](SaveWriter& writer, int fd) {
                return writer.write(fd, prepared.copy, target.storage_key, target.log, &prepared.appended);
            });
        const std::vector<SavedMember> members = saved_members(*target.document, prepared);
        return replace_store_file(target, [&](SaveWriter& writer, int fd) {
            return writer.write(fd, members, target.storage_key, target.log, &prepared.appended);
        });
    } catch (...) {
        // The temporary file is gone and the writer rolled back: a failed save like any other.
        return Failure("Invalid state");
    }
}

}  // namespace

Status write_prepared(const SaveOrder::Turn& turn, const PreparedSave& prepared) {
    if (!prepared.to_write) return success();
    Status written = write_batch(turn, prepared);
    const PreparedSave::Target& target = prepared.target;
    // Only the turn's holder may tell the journal.
    if (turn.holds(target.order) && target.journal && target.clock)
        target.journal->saved(*target.clock, *target.path, written,
                              std::count_if(prepared.results.begin(), prepared.results.end(),
                                            [](const Status& st) { return st.ok(); }));
    return written;
}

namespace {

// The written batch swapped in. The store file holds it already, so nothing here may fail silently: when the
// log or its index cannot take the batch, memory is read back from the file; when even that fails the process
// ends, and the next start loads the file.
void take_written(CommunityStore& store, PreparedSave& prepared) noexcept {
    try {
        if (store.settling_ForTest) store.settling_ForTest();
        if (prepared.whole_log) {
            store.document = std::move(prepared.copy);
            store.event_log = std::move(*prepared.whole_log);
            store.events_index = EventIndex::build(store.event_log);
        } else {
            const std::size_t logged = store.event_log.size();
            try {
                store.event_log.append_all(prepared.appended);
                swap_in(store.document, prepared);
            } catch (...) {
                // The text the writer kept of the batch's entries describes nothing memory holds.
                store.event_log.truncate(logged);
                if (store.writer) store.writer->forget();
                throw;
            }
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
