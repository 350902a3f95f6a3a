#pragma once
// What the room rules and history need to know about the stored events, kept beside the document so that
// an envelope or a history page costs the same with a thousand events stored as with fifty thousand.
//
// The index describes the first size() entries of the store's event log. The store brings it up to date
// whenever a save is swapped in (appending indexes only the new entries; any other change rebuilds it), so it
// changes exactly when the log does. Readers go through EventView, which also covers entries appended after the
// index was brought up to date (the ones a change being applied has just added) by looking at them one by one:
// a view is valid as long as the log has only grown since the index last described it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "domain/event_log.hpp"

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
    std::vector<std::optional<std::uint64_t>> sequences;  // each position's sequence, when an integer >= 0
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
    // The index of every entry of the log.
    static EventIndex build(const EventLog& log);

    // Indexes the entries appended since the index last described the log; rebuilds it when the log is
    // shorter than that (a change removed entries).
    void catch_up(const EventLog& log);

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

// The stored entries of a log. An entry is read back from its text when first asked for and kept while the
// source lives, so a reference to it stays valid that long.
class EventSource {
public:
    explicit EventSource(const EventLog& log) : log_(&log) {}
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    std::size_t size() const;
    const Json& at(std::size_t position) const;
    // Appends the entry's kept compact text.
    void append_text(std::string& out, std::size_t position) const;

private:
    const EventLog* log_;
    mutable std::unordered_map<std::size_t, std::unique_ptr<const Json>> read_;
};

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
    // The same as positions of the source.
    std::vector<std::size_t> positions_after(std::uint64_t after, std::size_t limit) const;

private:
    friend class EventView;
    RoomEvents(const EventSource& events, const EventIndex& index, const RoomEventIndex* indexed,
               std::vector<std::size_t> tail)
        : events_(&events), index_(&index), indexed_(indexed), tail_(std::move(tail)) {}

    const EventSource* events_;
    const EventIndex* index_;
    const RoomEventIndex* indexed_;  // null when the indexed part holds nothing of the room
    std::vector<std::size_t> tail_;  // the room's entries after the indexed part
};

// The stored events of `log` through `index`. The index is used when it describes no more entries than there
// are; otherwise (a change removed entries) the view indexes the entries itself.
class EventView {
public:
    EventView(const EventIndex& index, const EventLog& log);
    EventView(const EventView&) = delete;
    EventView& operator=(const EventView&) = delete;

    // The first entry whose `id` is this text, or null.
    const Json* first_with_id(std::string_view id) const;
    RoomEvents room(std::string_view room_id) const;

    const EventSource& source() const { return source_; }

private:
    EventSource source_;
    std::optional<EventIndex> own_;
    const EventIndex* index_;
};

}  // namespace bm
