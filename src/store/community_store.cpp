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

SaveWriter& writer_of(CommunityStore& store) {
    if (!store.writer) store.writer = std::make_shared<SaveWriter>();
    return *store.writer;
}

// Seals `copy` into a new temporary file and moves it over the store file. The file holds the community's
// secrets, so only its owner may read it, whatever the umask.
Status replace_store_file(CommunityStore& store, const Json& copy) {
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

    if (Status written = writer.write(fd, copy, store.storage_key); !written)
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

Status persist_copy(CommunityStore& store, const DocumentChange& change) {
    Json copy = store.document;
    if (Status changed = apply_change(change, copy); !changed) return changed;
    if (Status replaced = replace_store_file(store, copy); !replaced) return replaced;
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
            store.document = std::move(opened).value();
            store.events_index = EventIndex::build(store.document);
            return;
        }
    }
    store.document = std::move(copy);
    store.events_index = EventIndex::build(store.document);
}

// The debug comparison of the kept index with one made by a full scan; a difference is a fault of the
// upkeep, so the process stops where it shows.
void check_events_index(const CommunityStore& store) {
    if (store.events_index == EventIndex::build(store.document)) return;
    std::fprintf(stderr, "events index differs from a full scan of the document\n");
    std::abort();
}

// The history collections are lent to the changes, not copied; the rest, small next to them, is copied. On
// failure the copy is dropped and the collections come back without what the changes appended. So a change
// copies and frees only the small part of the document, and the history is never copied or freed whole.
//
// Several changes run in order on the one copy and are saved once. Before each, the small part is copied
// again and the history's lengths noted: a refused change is undone by putting that copy back and cutting
// the history to those lengths, so the next change sees the copy as the last accepted one left it. The
// outer failure (the save, or a change that broke its promise to only append) fails them all and leaves
// memory as it was. When every change is refused nothing is written.
Result<std::vector<Status>> persist_lending_history(CommunityStore& store, std::span<const DocumentChange> changes) {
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
            Json::object_t rest;
            if (undo) {
                if (!intact()) {
                    restore();
                    return Failure("Invalid state");
                }
                for (const Loan& loan : loans) sizes.push_back(members.find(loan.key)->second.size());
                for (const auto& [key, value] : members)
                    if (!is_lent(key)) rest.emplace_hint(rest.end(), key, value);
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
            }
            any_accepted = any_accepted || applied.ok();
            results.push_back(std::move(applied));
        }
        if (!any_accepted) {
            restore();
            return results;
        }
        if (Status saved = replace_store_file(store, copy); !saved) {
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

namespace {

// Brings the events index up to date after a save (or a failed one), checks it in tests and tells the readers
// that do not wait for the lock.
void after_persist(CommunityStore& store, bool saved, bool appended_only) {
    // A failed change left the document as it was (or reloaded it, and the index with it).
    if (saved && appended_only) {
        store.events_index.catch_up(store.document);
    } else if (saved) {
        // A change that may have removed or replaced entries.
        store.events_index = EventIndex::build(store.document);
    }
    if (event_index_checks_enabled()) check_events_index(store);
    if (store.published) store.published(store.document);
}

}  // namespace

Status persist_document(CommunityStore& store, const DocumentChange& change, HistoryUse history) {
    store.events_index.catch_up(store.document);
    const bool lends = history == HistoryUse::append_only && store.document.is_object();
    Status saved = success();
    if (lends) {
        auto results = persist_lending_history(store, std::span<const DocumentChange>(&change, 1));
        saved = !results ? Status(std::move(results).error()) : std::move(results->front());
    } else {
        saved = persist_copy(store, change);
    }
    after_persist(store, saved.ok(), lends);
    return saved;
}

Result<std::vector<Status>> persist_batch(CommunityStore& store, std::span<const DocumentChange> changes) {
    if (!store.document.is_object()) return Failure("Invalid state");
    store.events_index.catch_up(store.document);
    auto results = persist_lending_history(store, changes);
    bool saved = false;
    if (results)
        for (const Status& result : *results) saved = saved || result.ok();
    after_persist(store, saved, true);
    return results;
}

Status persist_document(CommunityStore& store, const DocumentChange& change) {
    return persist_document(store, change, HistoryUse::any);
}

Result<std::optional<Json>> apply_command(CommunityStore& store, std::string_view actor, const Command& command) {
    const DispatchEnv env{*store.clock, *store.ids, &store.events_index};
    std::optional<Json> result;
    const HistoryUse history = command.info().appends_history ? HistoryUse::append_only : HistoryUse::any;
    Status saved = persist_document(
        store,
        [&](Json& copy) -> Status {
            Result<std::optional<Json>> executed = execute_command(copy, actor, command, env);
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
