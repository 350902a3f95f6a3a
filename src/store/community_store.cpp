#include "store/community_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <new>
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
#include "store/internal/replace_file.hpp"
#include "store/internal/store_access.hpp"
#include "store/internal/working_copy.hpp"
#include "store/save_writer.hpp"
#include "store/store_file.hpp"

namespace bm {

namespace {

Json::array_t* events_array(Json& document) {
    if (!document.is_object()) return nullptr;
    auto& fields = document.get_ref<Json::object_t&>();
    auto found = fields.find("events");
    if (found == fields.end() || !found->second.is_array()) return nullptr;
    return &found->second.get_ref<Json::array_t&>();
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
// and its history entries follow the document's. Room for them is made first: past that nothing allocates or frees,
// so the document changes whole or not at all. The values it replaced or removed wait in the batch's copy, freed
// with the prepared save.
void swap_in(Json& document, PreparedSave& prepared) {
    if (prepared.unchanged_keys.empty()) {
        document.swap(prepared.copy);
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
    Json::object_t removed;
    for (auto it = members.begin(); it != members.end();) {
        const auto next = std::next(it);
        if (!is_unchanged(it->first) && !own.contains(it->first)) removed.insert(members.extract(it));
        it = next;
    }
    for (auto it = own.begin(); it != own.end();) {
        const auto next = std::next(it);
        if (auto found = members.find(it->first); found != members.end()) {
            found->second.swap(it->second);
        } else {
            members.insert(own.extract(it));
        }
        it = next;
    }
    own.merge(removed);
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
    StoreAccess::log(store) = take_events(document);
    StoreAccess::document(store).swap(document);
    release_json(document);
    StoreAccess::index(store) = EventIndex::build(StoreAccess::log(store));
    // What the last save kept of the events' text describes another document now.
    if (store.writer) store.writer->forget();
    return_free_memory();
}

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

Json whole_document(const CommunityStore& store) { return with_events(StoreAccess::document(store), StoreAccess::log(store)); }

PreparedSave::~PreparedSave() {
    release_json(copy);
    for (auto& [key, entries] : appended_history)
        for (Json& entry : entries) release_json(entry);
}

WrittenSave::WrittenSave(PreparedSave prepared, Status written)
    : prepared_(std::move(prepared)), written_(std::move(written)) {}

Result<PreparedSave> prepare_save(const SaveOrder::Turn& turn, CommunityStore& store,
                                  std::span<const StoreChange> changes, HistoryUse history,
                                  std::span<const ChangeKeys> keys) {
    if (!turn.holds(store.order.get())) return Failure("Invalid state");
    const bool appends = history == HistoryUse::append_only && StoreAccess::document(store).is_object();
    if (!appends && changes.size() != 1) return Failure("Invalid state");
    Result<PreparedSave> prepared =
        appends ? prepare_appending(store, changes, keys) : Result<PreparedSave>(prepare_whole(store, changes.front()));
    if (!prepared) return prepared;
    if (!store.writer) store.writer = std::make_shared<SaveWriter>();
    prepared->target = PreparedSave::Target{store.order.get(),
                                            &store.path,
                                            store.storage_key,
                                            store.writer,
                                            &StoreAccess::log(store),
                                            &StoreAccess::document(store),
                                            &store.before_rename_ForTest,
                                            &store.after_rename_ForTest,
                                            &store.journal,
                                            store.clock};
    return prepared;
}

namespace {

// The store file replaced by the prepared save. Once the rename has happened the save is written, whatever throws
// after it.
Status write_file(const SaveOrder::Turn& turn, const PreparedSave& prepared) {
    const PreparedSave::Target& target = prepared.target;
    if (!turn.holds(target.order) || !target.writer || !target.document || !target.journal || !target.clock)
        return Failure("Invalid state");
    bool renamed = false;
    try {
        if (prepared.whole_log)
            return replace_store_file(
                target,
                [&](SaveWriter& writer, int fd) {
                    return writer.write(fd, prepared.copy, target.storage_key, &*prepared.whole_log);
                },
                renamed);
        if (prepared.unchanged_keys.empty())
            return replace_store_file(
                target,
                [&](SaveWriter& writer, int fd) {
                    return writer.write(fd, prepared.copy, target.storage_key, target.log, &prepared.appended);
                },
                renamed);
        const std::vector<SavedMember> members = saved_members(*target.document, prepared);
        return replace_store_file(
            target,
            [&](SaveWriter& writer, int fd) {
                return writer.write(fd, members, target.storage_key, target.log, &prepared.appended);
            },
            renamed);
    } catch (...) {
        if (renamed) return success();
        // The temporary file is gone and the writer rolled back: a failed save like any other.
        return Failure("Invalid state");
    }
}

}  // namespace

WrittenSave write_prepared(const SaveOrder::Turn& turn, PreparedSave&& prepared) {
    if (!prepared.to_write) return WrittenSave(std::move(prepared), success());
    Status written = write_file(turn, prepared);
    const PreparedSave::Target& target = prepared.target;
    // Only the turn's holder may tell the journal; telling it cannot fail.
    if (turn.holds(target.order) && target.journal && target.clock)
        target.journal->saved(*target.clock, *target.path, written,
                              std::count_if(prepared.results.begin(), prepared.results.end(),
                                            [](const Status& st) { return st.ok(); }));
    return WrittenSave(std::move(prepared), std::move(written));
}

namespace {

// The written batch swapped in. The store file holds it already, so nothing here may fail silently: when the
// log or its index cannot take the batch, memory is read back from the file; when even that fails the process
// ends, and the next start loads the file.
void take_written(CommunityStore& store, PreparedSave& prepared) noexcept {
    try {
        if (store.settling_ForTest) store.settling_ForTest();
        if (prepared.whole_log) {
            StoreAccess::document(store).swap(prepared.copy);
            StoreAccess::log(store) = std::move(*prepared.whole_log);
            StoreAccess::index(store) = EventIndex::build(StoreAccess::log(store));
        } else {
            const std::size_t logged = StoreAccess::log(store).size();
            try {
                StoreAccess::log(store).append_all(prepared.appended);
                swap_in(StoreAccess::document(store), prepared);
            } catch (...) {
                // The text the writer kept of the batch's entries describes nothing memory holds.
                StoreAccess::log(store).truncate(logged);
                if (store.writer) store.writer->forget();
                throw;
            }
            StoreAccess::index(store).catch_up(StoreAccess::log(store));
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

Result<std::vector<Status>> settle_save(const SaveOrder::Turn& turn, CommunityStore& store, WrittenSave&& written) {
    // What the batch replaced goes with it when this ends, freed without allocating.
    WrittenSave settled = std::move(written);
    PreparedSave& prepared = settled.prepared_;
    const bool landed = settled.landed();
    if (!turn.holds(store.order.get()) || (prepared.to_write && prepared.target.order != store.order.get())) {
        // A save written under another order than this store's: memory cannot take what its file may hold.
        if (landed) stop_for_reload();
        return Failure("Invalid state");
    }
    if (landed) take_written(store, prepared);
    if (event_index_checks_enabled()) {
        try {
            check_store(store, landed);
        } catch (const std::bad_alloc&) {
            // A check that memory cannot take finds nothing; the settle stands.
        }
    }
    if (store.published) {
        try {
            store.published(StoreAccess::document(store));
        } catch (...) {
            // Only a summary for readers that do not wait for the lock; the next swap publishes again.
        }
    }
    if (!settled.written_) return std::move(settled.written_).error();
    return std::move(prepared.results);
}

Result<std::vector<Status>> persist_batch(CommunityStore& store, std::span<const StoreChange> changes,
                                          HistoryUse history, std::span<const ChangeKeys> keys) {
    std::optional<SaveOrder::Turn> turn = store.order->try_take();
    if (!turn) return Failure("Invalid state");
    Result<PreparedSave> prepared = prepare_save(*turn, store, changes, history, keys);
    if (!prepared) {
        if (store.published) store.published(StoreAccess::document(store));
        return std::move(prepared).error();
    }
    WrittenSave written = write_prepared(*turn, std::move(*prepared));
    return settle_save(*turn, store, std::move(written));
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

void check_store(const CommunityStore& store, bool saved) {
    const auto fail = [](const char* what) {
        std::fprintf(stderr, "store check failed: %s\n", what);
        std::abort();
    };
    if (!(StoreAccess::index(store) == EventIndex::build(StoreAccess::log(store))))
        fail("the events index differs from a full scan of the log");
    // The stored events are the log's: the document holds an empty list in their place.
    if (StoreAccess::document(store).is_object()) {
        const auto& fields = StoreAccess::document(store).get_ref<const Json::object_t&>();
        if (auto events = fields.find("events"); events != fields.end() && events->second.is_array() &&
                                                  !events->second.empty())
            fail("the document holds events beside the log");
    }
    // Rule 1: the settle holds the order's turn.
    if (store.order && store.order->try_take()) fail("a settle without the save order's turn");
    // Rule 4: no temporary file is left behind once a save has ended.
    const std::filesystem::path folder = store.path.parent_path().empty() ? "." : store.path.parent_path();
    const std::string stem = store.path.stem().string();
    if (DIR* entries = ::opendir(folder.c_str())) {
        bool left = false;
        while (const dirent* entry = ::readdir(entries)) left = left || is_temporary_name(entry->d_name, stem);
        ::closedir(entries);
        if (left) fail("a temporary file outlived its save");
    }
    // Rules 3 and 5: memory holds what the store file holds, once a save landed.
    if (!saved) return;
    std::string data;
    if (read_whole_file(store.path, data) != 0) return;
    auto opened =
        open_store(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), store.storage_key);
    OPENSSL_cleanse(data.data(), data.size());
    if (!opened) return;
    // Both trees go without allocating: this check also runs where memory is short.
    Json whole;
    bool same = true;
    try {
        whole = whole_document(store);
        same = json_equal(*opened, whole);
    } catch (...) {
    }
    release_json(whole);
    release_json(*opened);
    if (!same) fail("memory differs from the store file");
}

}  // namespace bm
