#pragma once
// The stored events held as text: each entry is kept as the compact text the store file and `history` replies
// hold for it, so fifty thousand events cost about what their text costs instead of a JSON tree each. The
// entries are joined by "," in one buffer, exactly the bytes between the brackets of the store's "events".
//
// A change that only appends records size() first and gives truncate() that size back when it fails, so a
// failed change leaves the log as it was without copying it. Appending is all or nothing: an append that
// throws (a refused allocation) leaves the log exactly as it was.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace bm {

class EventLog {
public:
    EventLog() = default;
    // Every entry of a JSON array, in order; an array that is not one gives an empty log.
    static EventLog from_array(const Json& events);

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    // The compact text of one entry.
    std::string_view text_at(std::size_t position) const;
    // One entry read back from its text; throws std::bad_alloc when memory cannot take it.
    Json entry_at(std::size_t position) const;
    // Every entry's text joined by ",".
    std::string_view joined() const { return text_; }

    // A copy whose text has room for an eighth more before it moves: a copy that becomes the log would otherwise
    // be copied whole once more, with both resident, by the first entry appended after it.
    EventLog copy_with_room() const;

    void append(const Json& event);
    // Keeps the first `count` entries and cuts the text right after the last of them (nothing when there are
    // fewer).
    void truncate(std::size_t count);
    // The entries from `count` on, moved into a log of their own; this one keeps the first `count`.
    EventLog split_off(std::size_t count);
    // Every entry of `other` appended, its text as it stands.
    void append_all(const EventLog& other);
    // Removes the entries whose `roomId` is this text; answers how many went.
    std::size_t remove_room(std::string_view room_id);
    // The log as a JSON array, for readers that want the whole tree (start-up checks, tests).
    Json to_array() const;

    bool operator==(const EventLog&) const = default;

private:
    std::string text_;
    std::vector<std::size_t> ends_;  // where each entry's text ends in text_
};

}  // namespace bm
