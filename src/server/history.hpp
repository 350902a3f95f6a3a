#pragma once
// Room history: the stored encrypted events of one chat room after a sequence cursor, a page at a time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/failure.hpp"
#include "common/json.hpp"
#include "domain/event_index.hpp"

namespace bm {

constexpr std::size_t HISTORY_PAGE_SIZE = 100;

// The cursor of a history request: absent gives 0; a JSON integer >= 0 gives itself; anything else
// (null, text, negative, 2.0, 1e3) fails with "Invalid sequence". `after` is null when the key is absent.
Result<std::uint64_t> parse_history_after(const Json* after);

// Copies, in stored order, of at most `limit` events of `room_id` whose sequence is an integer above `after`.
// Read through `index` when it describes the document (the store's), otherwise through one made for the call.
Json room_events_after(const Json& document, const EventIndex* index, std::string_view room_id, std::uint64_t after,
                       std::size_t limit = HISTORY_PAGE_SIZE);

// The "history" reply for one member's request, or the refusal sentence. Reads the document only.
Result<Json> history_reply(const Json& document, const EventIndex* index, std::string_view member_id,
                           const Json& message);

}  // namespace bm
