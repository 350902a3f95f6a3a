#include "store/community_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "common/files.hpp"
#include "common/memory.hpp"
#include "domain/dispatch.hpp"
#include "domain/normalize.hpp"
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

const Json::array_t* events_array(const Json& document) { return events_array(const_cast<Json&>(document)); }

SaveWriter& writer_of(CommunityStore& store) {
    if (!store.writer) store.writer = std::make_shared<SaveWriter>();
    return *store.writer;
}

// Seals `copy` into a new temporary file and moves it over the store file. The file holds the community's
// secrets, so only its owner may read it, whatever the umask.
Status replace_store_file(CommunityStore& store, const Json& copy, const EventLog* events) {
    std::filesystem::path temp = store.path;
    temp.replace_extension(new_uuid_v4() + ".tmp");

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return os_failure(errno);

    SaveWriter& writer = writer_of(store);
    auto abandon = [&](Failure failure) -> Status {
        if (fd >= 0) ::close(fd);
        (void)::unlink(temp.c_str());  // its failure changes nothing for the caller
        writer.rollback();
        return failure;
    };

    if (Status written = writer.write(fd, copy, store.storage_key, events); !written)
        return abandon(std::move(written).error());
    if (::fsync(fd) != 0) return abandon(os_failure(errno));
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon(os_failure(errno));
    if (::rename(temp.c_str(), store.path.c_str()) != 0) return abandon(os_failure(errno));
    writer.commit();
    sync_folder(store.path.parent_path());
    return success();
}

Status apply_change(const DocumentChange& change, Json& copy) {
    try {
        return change(copy);
    } catch (const Json::exception&) {
        // A value of an unexpected kind met by a writer; the copy is dropped and nothing is written.
        return Failure("Invalid state");
    }
}

Status persist_copy(CommunityStore& store, const DocumentChange& change, const EventLog* events) {
    Json copy = store.document;
    if (Status changed = apply_change(change, copy); !changed) return changed;
    if (Status replaced = replace_store_file(store, copy, events); !replaced) return replaced;
    store.document = std::move(copy);
    return success();
}

// The document as the store file holds it, after a change that broke its promise to only append to the
// history was abandoned: what it removed cannot be put back otherwise. When even that fails, memory keeps
// the change, which is still a whole document.
void reload_after_broken_promise(CommunityStore& store, Json& copy) {
    store.writer.reset();
    std::string data;
    if (read_whole_file(store.path, data) == 0) {
        auto opened = open_store(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                                 store.storage_key);
        OPENSSL_cleanse(data.data(), data.size());
        if (opened) {
            // The events are in the document again until the next save takes them into the log.
            store.document = std::move(opened).value();
            store.event_log = EventLog();
            store.events_stand_in = nullptr;
            store.events_index = EventIndex::build(store.document);
            return;
        }
    }
    store.document = std::move(copy);
    if (store.events_stand_in != nullptr) store.events_stand_in = events_array(store.document);
    const EventLog* log = held_events(store);
    store.events_index = log ? EventIndex::build(*log) : EventIndex::build(store.document);
}

// The debug comparison of the kept index with one made by a full scan; a difference is a fault of the
// upkeep, so the process stops where it shows.
void check_events_index(const CommunityStore& store) {
    const EventLog* log = held_events(store);
    if (store.events_index == (log ? EventIndex::build(*log) : EventIndex::build(store.document))) return;
    std::fprintf(stderr, "events index differs from a full scan of the document\n");
    std::abort();
}

// The history collections are lent to the changes, not copied; the rest, small next to them, is copied. On
// failure the copy is dropped and the collections come back without what the changes appended. So a change
// copies and frees only the small part of the document, and the history is never copied or freed whole.
//
// Several changes run in order on the one copy and are saved once. Before each, the small part is copied
// again and the history's lengths (the log's too) noted: a refused change is undone by putting that copy back
// and cutting the history to those lengths, so the next change sees the copy as the last accepted one left
// it. The outer failure (the save, or a change that broke its promise to only append) fails them all and
// leaves memory as it was, except the log, which the caller cuts back. When every change is refused nothing
// is written.
Result<std::vector<Status>> persist_lending_history(CommunityStore& store, std::span<const DocumentChange> changes,
                                                    EventLog* events) {
    auto& current = store.document.get_ref<Json::object_t&>();
    struct Loan {
        std::string key;
        std::size_t size;
    };
    std::vector<Loan> loans;
    Json copy = Json::object();
    auto& members = copy.get_ref<Json::object_t&>();
    auto is_lent = [&](const std::string& key) {
        for (const Loan& loan : loans)
            if (loan.key == key) return true;
        return false;
    };
    // False when a change replaced the copy itself, or removed or replaced a lent collection.
    auto intact = [&]() -> bool {
        if (!copy.is_object() || &copy.get_ref<Json::object_t&>() != &members) return false;
        for (const Loan& loan : loans) {
            auto lent = members.find(loan.key);
            if (lent == members.end() || !lent->second.is_array()) return false;
        }
        return true;
    };
    // Cuts the lent collections back to `sizes`; false when a change shortened or replaced one.
    auto cut_back = [&](const std::vector<std::size_t>& sizes) -> bool {
        if (!intact()) return false;
        for (std::size_t i = 0; i < loans.size(); ++i) {
            auto lent = members.find(loans[i].key);
            if (lent == members.end() || !lent->second.is_array() || lent->second.size() < sizes[i]) return false;
        }
        for (std::size_t i = 0; i < loans.size(); ++i) {
            auto& entries = members.find(loans[i].key)->second.get_ref<Json::array_t&>();
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(sizes[i]), entries.end());
        }
        return true;
    };
    auto give_back = [&]() -> bool {
        std::vector<std::size_t> sizes;
        for (const Loan& loan : loans) sizes.push_back(loan.size);
        if (!cut_back(sizes)) return false;
        for (const Loan& loan : loans) current.find(loan.key)->second = std::move(members.find(loan.key)->second);
        return true;
    };
    auto restore = [&] {
        if (!give_back()) reload_after_broken_promise(store, copy);
    };

    std::vector<Status> results;
    results.reserve(changes.size());
    bool any_accepted = false;
    try {
        for (auto& [key, value] : current) {
            if (is_history_key(key) && value.is_array()) {
                loans.push_back({key, value.size()});
                members.emplace_hint(members.end(), key, std::move(value));
            } else {
                members.emplace_hint(members.end(), key, value);
            }
        }
        for (const DocumentChange& change : changes) {
            // A lone change needs no undo of its own: its refusal abandons the whole copy.
            const bool undo = changes.size() > 1;
            std::vector<std::size_t> sizes;
            std::size_t logged = 0;
            Json::object_t rest;
            if (undo) {
                if (!intact()) {
                    restore();
                    return Failure("Invalid state");
                }
                for (const Loan& loan : loans) sizes.push_back(members.find(loan.key)->second.size());
                for (const auto& [key, value] : members)
                    if (!is_lent(key)) rest.emplace_hint(rest.end(), key, value);
                if (events != nullptr) logged = events->size();
            }
            Status applied = apply_change(change, copy);
            if (!applied && undo) {
                if (!cut_back(sizes)) {
                    restore();
                    return Failure("Invalid state");
                }
                for (auto it = members.begin(); it != members.end();) {
                    if (is_lent(it->first)) {
                        ++it;
                    } else {
                        it = members.erase(it);
                    }
                }
                for (auto& [key, value] : rest) members.emplace(key, std::move(value));
                if (events != nullptr && events->size() > logged) events->truncate(logged);
            }
            any_accepted = any_accepted || applied.ok();
            results.push_back(std::move(applied));
        }
        if (!any_accepted) {
            restore();
            return results;
        }
        if (Status saved = replace_store_file(store, copy, events); !saved) {
            restore();
            return std::move(saved).error();
        }
    } catch (...) {
        restore();
        throw;
    }
    store.document = std::move(copy);
    return results;
}

// True when the batch was saved: no outer failure and at least one change accepted.
bool saved_any(const Result<std::vector<Status>>& results) {
    if (!results) return false;
    for (const Status& result : *results)
        if (result) return true;
    return false;
}

// One change's result out of a batch of one.
Status single(Result<std::vector<Status>> results) {
    if (!results) return std::move(results).error();
    return std::move(results->front());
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

const EventLog* held_events(const CommunityStore& store) {
    const Json::array_t* events = events_array(store.document);
    return events != nullptr && events == store.events_stand_in ? &store.event_log : nullptr;
}

Json whole_document(const CommunityStore& store) {
    Json document = store.document;
    if (const EventLog* log = held_events(store)) document["events"] = log->to_array();
    return document;
}

namespace {

// After a save of a document that held its events itself (loaded, or assigned directly): they move into
// the log and an empty stand-in takes their place. The tree they were is freed and, being most of the
// process's memory, its pages are given back to the system at once.
void hold_events(CommunityStore& store) {
    Json::array_t* events = events_array(store.document);
    if (events == nullptr) return;
    Json taken(std::move(*events));
    store.document["events"] = Json::array();
    store.event_log = EventLog::from_array(taken);
    taken = Json();
    store.events_stand_in = events_array(store.document);
    store.events_index = EventIndex::build(store.event_log);
    // What the save kept of the events' text is the log's now.
    if (store.writer) store.writer->forget();
    return_free_memory();
}

// After a save with the log: the swapped-in document's stand-in is the one to recognise (a change that
// may do anything worked on a copy of it). Without one the log describes nothing any more.
void keep_stand_in(CommunityStore& store) {
    store.events_stand_in = events_array(store.document);
    if (store.events_stand_in == nullptr) store.event_log = EventLog();
}

// The changes in order, saved once. Only changes that append to the history share a save: one that may do
// anything comes alone.
Result<std::vector<Status>> persist_held(CommunityStore& store, std::span<const EventsChange> changes,
                                         HistoryUse history) {
    const bool lends = history == HistoryUse::append_only && store.document.is_object();
    if (!lends && changes.size() != 1) return Failure("Invalid state");
    if (held_events(store) == nullptr) {
        // The events are in the document: saved as they are, then taken into the log.
        store.events_index.catch_up(store.document);
        std::vector<DocumentChange> plain;
        plain.reserve(changes.size());
        for (const EventsChange& change : changes)
            plain.push_back([&change](Json& copy) { return change(copy, nullptr); });
        Result<std::vector<Status>> results = std::vector<Status>{};
        if (lends) {
            results = persist_lending_history(store, plain, nullptr);
        } else {
            results->push_back(persist_copy(store, plain.front(), nullptr));
        }
        if (saved_any(results)) hold_events(store);
        return results;
    }
    EventLog& log = store.event_log;
    store.events_index.catch_up(log);
    if (lends) {
        // The log is lent like the history: a failure takes back what the changes appended.
        const std::size_t before = log.size();
        std::vector<DocumentChange> over_log;
        over_log.reserve(changes.size());
        for (const EventsChange& change : changes)
            over_log.push_back([&change, &log](Json& copy) { return change(copy, &log); });
        Result<std::vector<Status>> results = persist_lending_history(store, over_log, &log);
        if (!saved_any(results)) {
            if (held_events(store) != nullptr && log.size() > before) log.truncate(before);
            return results;
        }
        keep_stand_in(store);
        store.events_index.catch_up(store.event_log);
        return results;
    }
    // A change that may remove entries works on a copy of the text, swapped in after the save.
    const EventsChange& change = changes.front();
    EventLog work = log;
    std::vector<Status> results;
    results.push_back(persist_copy(store, [&](Json& copy) { return change(copy, &work); }, &work));
    if (!results.front()) return results;
    store.event_log = std::move(work);
    keep_stand_in(store);
    store.events_index = EventIndex::build(store.event_log);
    return results;
}

// A change written for the document alone, made to work on the log: it sees the events in the copy, read out
// of the log for one that may do anything, an empty list for one that only appends, whose additions then go
// to the log.
EventsChange over_log(const DocumentChange& change, HistoryUse history) {
    return [&change, history](Json& copy, EventLog* events) -> Status {
        if (events == nullptr) return change(copy);
        if (history == HistoryUse::any) {
            if (Json::array_t* stand_in = events_array(copy)) {
                Json all = events->to_array();
                *stand_in = std::move(all.get_ref<Json::array_t&>());
            }
            Status changed = change(copy);
            if (!changed) return changed;
            if (Json::array_t* after = events_array(copy)) {
                *events = EventLog::from_array(Json(std::move(*after)));
                copy["events"] = Json::array();
            }
            return changed;
        }
        Status changed = change(copy);
        if (!changed) return changed;
        if (Json::array_t* appended = events_array(copy)) {
            for (const Json& event : *appended) events->append(event);
            appended->clear();
        }
        return changed;
    };
}

}  // namespace

Result<std::vector<Status>> persist_events_batch(CommunityStore& store, std::span<const EventsChange> changes,
                                                 HistoryUse history) {
    Result<std::vector<Status>> results = persist_held(store, changes, history);
    if (event_index_checks_enabled()) check_events_index(store);
    if (store.published) store.published(store.document);
    return results;
}

Status persist_events_change(CommunityStore& store, const EventsChange& change, HistoryUse history) {
    return single(persist_events_batch(store, std::span<const EventsChange>(&change, 1), history));
}

Result<std::vector<Status>> persist_batch(CommunityStore& store, std::span<const DocumentChange> changes) {
    std::vector<EventsChange> adapted;
    adapted.reserve(changes.size());
    for (const DocumentChange& change : changes) adapted.push_back(over_log(change, HistoryUse::append_only));
    return persist_events_batch(store, adapted, HistoryUse::append_only);
}

Status persist_document(CommunityStore& store, const DocumentChange& change, HistoryUse history) {
    return persist_events_change(store, over_log(change, history), history);
}

Status persist_document(CommunityStore& store, const DocumentChange& change) {
    return persist_document(store, change, HistoryUse::any);
}

Result<std::optional<Json>> apply_command(CommunityStore& store, std::string_view actor, const Command& command) {
    const DispatchEnv env{*store.clock, *store.ids, &store.events_index};
    std::optional<Json> result;
    const HistoryUse history = command.info().appends_history ? HistoryUse::append_only : HistoryUse::any;
    Status saved = persist_events_change(
        store,
        [&](Json& copy, EventLog* events) -> Status {
            DispatchEnv with_log = env;
            with_log.log = events;
            Result<std::optional<Json>> executed = execute_command(copy, actor, command, with_log);
            if (!executed) return std::move(executed).error();
            result = std::move(*executed);
            return success();
        },
        history);
    if (!saved) return std::move(saved).error();
    return result;
}

Result<std::optional<Json>> apply_command(CommunityStore& store, std::string_view actor, const Json& command) {
    return apply_command(store, actor, client_command(command));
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
