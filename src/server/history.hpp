#pragma once
// Room history: the stored encrypted events of one chat room after a sequence cursor, a page at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "common/json.hpp"
#include "domain/event_index.hpp"

namespace bm {

constexpr std::size_t HISTORY_PAGE_SIZE = 100;

// The cursor of a history request: absent gives 0; a JSON integer >= 0 gives itself; anything else
// (null, text, negative, 2.0, 1e3) fails with "Invalid sequence". `after` is null when the key is absent.
Result<std::uint64_t> parse_history_after(const Json* after);

// The "history" reply for one member's request as the text to send, or the refusal sentence: at most
// HISTORY_PAGE_SIZE events of the room whose sequence is an integer above the cursor, in stored order. The
// events are the store's `log`, read through its `index`; their kept text is sent as it is.
Result<std::string> history_reply(const Json& document, const EventIndex& index, const EventLog& log,
                                  std::string_view member_id, const Json& message);

}  // namespace bm
