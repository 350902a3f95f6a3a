#pragma once
// What the room rules and history need to know about the stored events, kept beside the document so that
// an envelope or a history page costs the same with a thousand events stored as with fifty thousand.
//
// The index describes the first size() entries of the document's `events`. The store brings it up to date
// whenever the document is swapped after a save (appending indexes only the new entries; any other change
// rebuilds it), so it changes exactly when the document does. Readers go through EventView, which also
// covers entries appended after the index was brought up to date (the ones a change being applied has just
// added to its copy) by looking at them one by one: a view is valid as long as the events array has only
// grown since the index last described it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"

namespace bm {

// Lets maps keyed by text be searched with a string_view without building a string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
template <typename T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// One room's part of the index: every entry whose `roomId` is this room's text.
struct RoomEventIndex {
    std::vector<std::size_t> positions;  // in stored order
    bool initialised = false;            // some entry is of kind "init"
    std::optional<std::uint64_t> last_sequence;  // the last entry's sequence, when it is an integer >= 0
    bool ascending = true;               // every sequence is an integer above the one before it
    TextSet commit_targets;              // `targetId` of "commit" entries, as text ("" when not text)
    TextSet join_senders;                // text `senderId` of "join" entries
    bool join_without_sender = false;    // a "join" whose `senderId` is absent or null
    TextSet deleted_targets;             // text `targetId` of "delete" actions
    std::vector<std::size_t> odd_deletes;   // "delete" actions whose `targetId` is not text
    std::vector<std::size_t> odd_messages;  // "message" entries whose `id` is not text

    bool operator==(const RoomEventIndex&) const = default;
};

class EventIndex {
public:
    // The index of every entry of the document's `events`.
    static EventIndex build(const Json& document);

    // Indexes the entries appended since the index last described the document; rebuilds it when the
    // array is shorter than that (a change removed entries).
    void catch_up(const Json& document);

    std::size_t size() const { return size_; }
    const RoomEventIndex* room(std::string_view room_id) const;
    // Positions of the entries whose `id` is this text, in stored order.
    void positions_with_id(std::string_view id, std::vector<std::size_t>& out) const;
    std::optional<std::size_t> first_with_id(std::string_view id) const;

    bool operator==(const EventIndex&) const = default;

private:
    void add(const Json& event, std::size_t position);

    std::size_t size_ = 0;
    TextMap<std::size_t> first_ids_;                 // text `id` -> its first position
    TextMap<std::vector<std::size_t>> repeated_ids_;  // later positions of an id used more than once
    TextMap<RoomEventIndex> rooms_;
};

// Whether the debug comparison of the index with a full scan runs after every save: on when the
// environment variable BM_CHECK_EVENT_INDEX is set (the test suites set it).
bool event_index_checks_enabled();

// One room's events as the rules see them: the indexed part plus the entries appended after it.
class RoomEvents {
public:
    bool initialised() const;
    // Whether some "commit" of the room targets this member (an absent target reads as "").
    bool has_commit_for(std::string_view member) const;
    // Whether some "join" of the room was sent by `sender` (compared as JSON values).
    bool has_join_from(const Json& sender) const;
    // The number after the room's last event; a last event without a usable number restarts the count at 1.
    std::uint64_t next_sequence() const;
    // The first "message" entry of the room whose `id` equals `target_id` as a JSON value.
    const Json* find_message(const Json& target_id) const;
    // Whether some entry of the room holds a "delete" action for `target_id`.
    bool has_delete_for(const Json& target_id) const;
    // At most `limit` entries whose sequence is an integer above `after`, in stored order.
    std::vector<const Json*> after(std::uint64_t after, std::size_t limit) const;

private:
    friend class EventView;
    RoomEvents(const Json::array_t& events, const EventIndex& index, const RoomEventIndex* indexed,
               std::vector<std::size_t> tail)
        : events_(&events), index_(&index), indexed_(indexed), tail_(std::move(tail)) {}

    const Json::array_t* events_;
    const EventIndex* index_;
    const RoomEventIndex* indexed_;  // null when the indexed part holds nothing of the room
    std::vector<std::size_t> tail_;  // the room's entries after the indexed part
};

// The document's events through an index. The index is used when it describes no more entries than the
// document holds; otherwise (or without one) the view indexes the document itself.
class EventView {
public:
    EventView(const Json& document, const EventIndex* index);
    EventView(const EventView&) = delete;
    EventView& operator=(const EventView&) = delete;

    // The first entry whose `id` is this text, or null.
    const Json* first_with_id(std::string_view id) const;
    RoomEvents room(std::string_view room_id) const;

private:
    const Json::array_t* events_;
    std::optional<EventIndex> own_;
    const EventIndex* index_;
};

}  // namespace bm
