#include "store/internal/working_copy.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "domain/event_index.hpp"
#include "store/internal/store_access.hpp"
#include "store/save_writer.hpp"

namespace bm {

namespace {

Status apply_change(const StoreChange& change, Json& copy, EventLog& events) {
    try {
        return change(copy, events);
    } catch (const Json::exception&) {
        // A value of an unexpected kind met by a writer; the copy is dropped and nothing is written.
        return Failure("Invalid state");
    }
}

// The store file's document and log, after a change that broke its promise to only append to the log was
// abandoned: what it removed cannot be put back otherwise. When even that fails, the log keeps what the change
// left of it, described anew by the index.
void reload_after_broken_promise(CommunityStore& store) {
    if (reload_from_file(store)) return;
    StoreAccess::index(store) = EventIndex::build(StoreAccess::log(store));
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
        : store_(store), current_(StoreAccess::document(store).get_ref<Json::object_t&>()), copy_(Json::object()) {
        members_ = &copy_.get_ref<Json::object_t&>();
        start_.logged = StoreAccess::log(store).size();
        try {
            for (auto& [key, value] : current_) {
                const bool history = is_history_key(key) && value.is_array();
                if (!history && (!altered || altered->contains(key))) {
                    members_->emplace_hint(members_->end(), key, value);
                    continue;
                }
                auto slot = members_->emplace_hint(members_->end(), key, nullptr);
                lent_.push_back(Lent{key, &value, history, identity_of(value), value.size(),
                                     value.is_object() || value.is_array() ? Json() : value,
                                     checks_ ? text_of(value, value.size()) : std::string()});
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
        mark.logged = StoreAccess::log(store_).size();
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
        StoreAccess::log(store_).truncate(mark.logged);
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
        if (StoreAccess::log(store_).size() >= start_.logged) StoreAccess::log(store_).truncate(start_.logged);
        if (!kept || StoreAccess::log(store_).size() < start_.logged) reload_after_broken_promise(store_);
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
        std::string text;  // checks mode: its compact text when lent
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

    // The compact text of a value, or of a history collection's first `size` entries: what the checks mode
    // compares a lent value with when it comes back.
    static std::string text_of(const Json& value, std::size_t size) {
        if (!value.is_array() || size >= value.size()) return dump_compact(value);
        const auto& entries = value.get_ref<const Json::array_t&>();
        return dump_compact(Json(Json::array_t(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(size))));
    }

    // The checks mode's look at a lent value coming back in its place and size: a change that edited it in place
    // (a stored history entry included) broke its promise where nothing else would see it.
    void check_unchanged(const Lent& lent, const Json& value) const noexcept {
        if (!checks_ || identity_of(value) != lent.identity) return;
        if (!lent.history && value.size() != lent.size) return;
        if (lent.history && value.size() < lent.size) return;
        bool same = false;
        try {
            same = text_of(value, lent.size) == lent.text;
        } catch (...) {
            return;
        }
        if (same) return;
        std::fprintf(stderr, "store check failed: a change edited the lent value \"%s\" in place\n", lent.key.c_str());
        std::abort();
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
            check_unchanged(lent, found->second);
            lent.home->swap(found->second);
            members.erase(found);
        }
    }

    const bool checks_ = event_index_checks_enabled();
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

}  // namespace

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
            Status applied = apply_change(change, work.copy(), StoreAccess::log(store));
            if (!applied && !work.undo(std::move(*mark))) {
                work.abandon();
                return Failure("Invalid state");
            }
            any_accepted = any_accepted || applied.ok();
            prepared.results.push_back(std::move(applied));
        }
        if (!any_accepted || !work.intact() || StoreAccess::log(store).size() < work.start_logged()) {
            work.abandon();
            if (any_accepted) return Failure("Invalid state");
            return prepared;
        }
        prepared.appended = StoreAccess::log(store).split_off(work.start_logged());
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
    prepared.copy = StoreAccess::document(store);
    EventLog events = StoreAccess::log(store).copy_with_room();
    prepared.results.push_back(apply_change(change, prepared.copy, events));
    if (!prepared.results.front()) return prepared;
    prepared.whole_log = std::move(events);
    prepared.to_write = true;
    return prepared;
}

}  // namespace bm
