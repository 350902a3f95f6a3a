/*
 * Keeps a per-room summary of the stored event log so commands can answer membership, id and
 * paging questions without reading every entry. EventIndex covers the log's first size() entries;
 * catch_up parses each new entry once and records its id and room facts. EventView pairs an index
 * with the log and treats entries past the index as a tail, read on demand through EventSource,
 * which caches what it parses. RoomEvents answers each question from the index first and then from
 * the room's tail, so an index that lags the log still gives complete answers.
 */
#include "domain/event_index.hpp"

#include "domain/event_log.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace bm {
namespace {

// The per-entry questions, asked the same way when an entry is indexed and when a view looks at an entry
// appended after the index.
bool is_text(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool is_kind(const Json& event, std::string_view kind) { return is_text(field_or_null(event, "kind"), kind); }

// The entry's "delete" action, or null when it holds none.
const Json* delete_action(const Json& event) {
    const Json* action = find_field(event, "action");
    if (action == nullptr || !action->is_object() || !is_text(field_or_null(*action, "type"), "delete")) return nullptr;
    return action;
}

std::optional<std::uint64_t> sequence_of(const Json& event) {
    return non_negative_integer(field_or_null(event, "sequence"));
}

}  // namespace

EventIndex EventIndex::build(const EventLog& log) {
    EventIndex index;
    index.catch_up(log);
    return index;
}

void EventIndex::catch_up(const EventLog& log) {
    // A log shorter than what is indexed cannot be described by this index, so indexing starts
    // over from the first entry.
    if (log.size() < size_) *this = EventIndex();
    if (size_ == 0) first_ids_.reserve(log.size());
    // Each entry is read back only while it is indexed: the log never becomes a tree as a whole.
    // Each entry goes without allocating: a refused allocation after a save's rename must reach the caller, who
    // reads memory back from the store file, not end the process in a destructor.
    for (std::size_t position = size_; position < log.size(); ++position) {
        Json entry = log.entry_at(position);
        try {
            add(entry, position);
        } catch (...) {
            release_json(entry);
            throw;
        }
        release_json(entry);
    }
    size_ = log.size();
}

void EventIndex::add(const Json& event, std::size_t position) {
    // An entry that is not an object adds nothing here, but catch_up still counts it in size_.
    if (!event.is_object()) return;
    const Json::object_t& fields = event.get_ref<const Json::object_t&>();
    auto text_of = [&](const char* key) -> const std::string* {
        auto found = fields.find(key);
        return found != fields.end() && found->second.is_string() ? &found->second.get_ref<const std::string&>()
                                                                   : nullptr;
    };
    const std::string* id = text_of("id");
    // Empty ids are not indexed; the first position of an id goes to first_ids_, and each later
    // one goes to repeated_ids_ under the same key.
    if (id != nullptr && !id->empty()) {
        if (auto [first, added] = first_ids_.try_emplace(*id, position); !added)
            repeated_ids_[first->first].push_back(position);
    }
    const std::string* room_id = text_of("roomId");
    // An entry without a non-empty text roomId is indexed by its id only.
    if (room_id == nullptr || room_id->empty()) return;
    auto found = rooms_.find(*room_id);
    if (found == rooms_.end()) found = rooms_.try_emplace(*room_id).first;
    RoomEventIndex& room = found->second;

    const std::optional<std::uint64_t> sequence = sequence_of(event);
    // ascending stays true only while every sequence is present and strictly above the previous
    // one; for example, 1, 2, 2 clears it, and so does a missing number.
    if (!sequence || (room.last_sequence && *sequence <= *room.last_sequence)) room.ascending = false;
    // last_sequence follows the last entry even when its number is missing, and next_sequence then
    // reads that as no usable number.
    room.last_sequence = sequence;
    room.positions.push_back(position);
    room.sequences.push_back(sequence);

    const std::string* kind_text = text_of("kind");
    const std::string_view kind = kind_text ? std::string_view(*kind_text) : std::string_view();
    if (kind == "init") room.initialised = true;
    if (kind == "commit") room.commit_targets.emplace(str_field(event, "targetId"));
    if (kind == "join") {
        const Json& sender = field_or_null(event, "senderId");
        if (sender.is_string()) room.join_senders.emplace(sender.get_ref<const std::string&>());
        if (sender.is_null()) room.join_without_sender = true;
    }
    // Messages without a text id are listed apart, so find_message can search them when the wanted
    // id is not text.
    if (kind == "message" && id == nullptr) room.odd_messages.push_back(position);
    if (const Json* action = delete_action(event)) {
        const Json& target = field_or_null(*action, "targetId");
        if (target.is_string()) {
            room.deleted_targets.emplace(target.get_ref<const std::string&>());
        } else {
            // Deletes whose target is not text are kept by position and read back only when a
            // non-text target is asked about.
            room.odd_deletes.push_back(position);
        }
    }
}

const RoomEventIndex* EventIndex::room(std::string_view room_id) const {
    auto found = rooms_.find(room_id);
    return found == rooms_.end() ? nullptr : &found->second;
}

void EventIndex::positions_with_id(std::string_view id, std::vector<std::size_t>& out) const {
    auto first = first_ids_.find(id);
    if (first == first_ids_.end()) return;
    out.push_back(first->second);
    if (auto later = repeated_ids_.find(id); later != repeated_ids_.end())
        out.insert(out.end(), later->second.begin(), later->second.end());
}

std::optional<std::size_t> EventIndex::first_with_id(std::string_view id) const {
    auto first = first_ids_.find(id);
    if (first == first_ids_.end()) return std::nullopt;
    return first->second;
}

bool event_index_checks_enabled() {
    // The variable is read once per process, and its presence alone turns the checks on, whatever
    // its value.
    static const bool enabled = std::getenv("BM_CHECK_EVENT_INDEX") != nullptr;
    return enabled;
}

bool RoomEvents::initialised() const {
    if (indexed_ && indexed_->initialised) return true;
    return std::any_of(tail_.begin(), tail_.end(), [&](std::size_t p) { return is_kind(events_->at(p), "init"); });
}

bool RoomEvents::has_commit_for(std::string_view member) const {
    if (indexed_ && indexed_->commit_targets.contains(member)) return true;
    return std::any_of(tail_.begin(), tail_.end(), [&](std::size_t p) {
        const Json& event = events_->at(p);
        return is_kind(event, "commit") && str_field(event, "targetId") == member;
    });
}

bool RoomEvents::has_join_from(const Json& sender) const {
    if (indexed_) {
        // A null sender also matches joins whose senderId is missing, because field_or_null reads
        // both as null.
        if (sender.is_string() && indexed_->join_senders.contains(sender.get_ref<const std::string&>())) return true;
        if (sender.is_null() && indexed_->join_without_sender) return true;
    }
    return std::any_of(tail_.begin(), tail_.end(), [&](std::size_t p) {
        const Json& event = events_->at(p);
        return is_kind(event, "join") && json_equal(field_or_null(event, "senderId"), sender);
    });
}

std::uint64_t RoomEvents::next_sequence() const {
    std::optional<std::uint64_t> last;
    // The newest entry decides: the tail's last one when the room has unindexed entries, otherwise
    // the last indexed one, otherwise the room is empty and starts at 1.
    if (!tail_.empty()) {
        last = sequence_of(events_->at(tail_.back()));
    } else if (indexed_ && !indexed_->positions.empty()) {
        last = indexed_->last_sequence;
    } else {
        return 1;
    }
    // Sequences are unsigned: one past the largest value has no number, so it counts like an unusable one
    // instead of wrapping to 0.
    if (!last || *last == std::numeric_limits<std::uint64_t>::max()) return 1;
    return *last + 1;
}

const Json* RoomEvents::find_message(const Json& target_id) const {
    auto is_match = [&](std::size_t p) {
        const Json& event = events_->at(p);
        return is_kind(event, "message") && json_equal(field_or_null(event, "id"), target_id);
    };
    if (indexed_) {
        std::vector<std::size_t> candidates;
        // The id index spans all rooms, so each candidate is kept only if it is among this room's
        // positions; binary_search works because catch_up adds positions in ascending order.
        if (target_id.is_string()) {
            index_->positions_with_id(target_id.get_ref<const std::string&>(), candidates);
        } else {
            candidates = indexed_->odd_messages;
        }
        for (std::size_t p : candidates) {
            // A text id may be used in other rooms too; the candidates of an odd id are all this room's.
            if (target_id.is_string() && !std::binary_search(indexed_->positions.begin(), indexed_->positions.end(), p))
                continue;
            if (is_match(p)) return &events_->at(p);
        }
    }
    for (std::size_t p : tail_)
        if (is_match(p)) return &events_->at(p);
    return nullptr;
}

bool RoomEvents::has_delete_for(const Json& target_id) const {
    auto is_match = [&](std::size_t p) {
        const Json* action = delete_action(events_->at(p));
        return action != nullptr && json_equal(field_or_null(*action, "targetId"), target_id);
    };
    if (indexed_) {
        // Text targets are answered from the set of deleted targets, while other targets need each
        // odd delete entry to be read.
        if (target_id.is_string() && indexed_->deleted_targets.contains(target_id.get_ref<const std::string&>()))
            return true;
        if (!target_id.is_string() && std::any_of(indexed_->odd_deletes.begin(), indexed_->odd_deletes.end(), is_match))
            return true;
    }
    return std::any_of(tail_.begin(), tail_.end(), is_match);
}

std::vector<const Json*> RoomEvents::after(std::uint64_t after, std::size_t limit) const {
    std::vector<const Json*> out;
    for (std::size_t p : positions_after(after, limit)) out.push_back(&events_->at(p));
    return out;
}

std::vector<std::size_t> RoomEvents::positions_after(std::uint64_t after, std::size_t limit) const {
    std::vector<std::size_t> out;
    // A zero limit returns an empty page at once.
    if (limit == 0) return out;
    auto is_above = [&](const std::optional<std::uint64_t>& sequence) { return sequence && *sequence > after; };
    if (indexed_) {
        // The index knows each entry's number, so a page is chosen without reading the entries.
        const auto& sequences = indexed_->sequences;
        // Example: sequences 1, 2, 4, 5 with after = 2 start at index 2 and give the positions of
        // 4 and 5, up to the limit; when they are out of order, every indexed entry is tested from
        // the first.
        std::size_t i = 0;
        // Numbered in order, as the server numbers them: the page starts at the first number above the cursor.
        if (indexed_->ascending)
            i = static_cast<std::size_t>(
                std::partition_point(sequences.begin(), sequences.end(), [&](const auto& s) { return !is_above(s); }) -
                sequences.begin());
        for (; i < sequences.size() && out.size() < limit; ++i)
            if (is_above(sequences[i])) out.push_back(indexed_->positions[i]);
    }
    // Tail entries come after the indexed ones and fill whatever room the limit leaves.
    for (std::size_t p : tail_) {
        if (out.size() >= limit) break;
        if (is_above(sequence_of(events_->at(p)))) out.push_back(p);
    }
    return out;
}

std::size_t EventSource::size() const { return log_->size(); }

const Json& EventSource::at(std::size_t position) const {
    std::unique_ptr<const Json>& entry = read_[position];
    // Each entry is parsed on its first request and kept, so later lookups of the same position
    // return the same object.
    if (!entry) entry = std::make_unique<const Json>(log_->entry_at(position));
    return *entry;
}

void EventSource::append_text(std::string& out, std::size_t position) const { out += log_->text_at(position); }

EventView::EventView(const EventIndex& index, const EventLog& log) : source_(log), index_(&index) {
    // An index describing more entries than the log holds is set aside, and a private one is built
    // from this log.
    if (index_->size() > source_.size()) {
        own_ = EventIndex::build(log);
        index_ = &*own_;
    }
}

const Json* EventView::first_with_id(std::string_view id) const {
    if (std::optional<std::size_t> position = index_->first_with_id(id)) return &source_.at(*position);
    // Ids missing from the index are searched among the unindexed entries in log order, so the
    // earliest match wins.
    for (std::size_t p = index_->size(); p < source_.size(); ++p)
        if (str_field(source_.at(p), "id") == id) return &source_.at(p);
    return nullptr;
}

RoomEvents EventView::room(std::string_view room_id) const {
    std::vector<std::size_t> tail;
    // An empty room id selects no tail and no indexed room, so every question about it is answered
    // from nothing.
    for (std::size_t p = index_->size(); p < source_.size(); ++p)
        if (!room_id.empty() && str_field(source_.at(p), "roomId") == room_id) tail.push_back(p);
    return RoomEvents(source_, *index_, room_id.empty() ? nullptr : index_->room(room_id), std::move(tail));
}

}  // namespace bm
