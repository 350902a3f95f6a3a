#pragma once
// The "envelope" command: one end-to-end encrypted event of a chat room. The server never reads the payload;
// it checks its form, decides who may send which kind into which room, numbers the event within its room
// and appends it to the stored events. Each room's encrypted membership is derived from its events.
#include <string_view>

#include "common/clock.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"
#include "domain/event_log.hpp"
#include "domain/message_actions.hpp"

namespace bm {

// Applies an envelope command, reading `document` (it changes nothing there). Result: the new event, or the stored one when the same
// envelope is sent again by the same sender; nothing is appended for a repeat. The stored events are `log`'s
// (the document's `events` is an empty stand-in), read through `index` (see EventView); the new one is
// appended to the log.
Result<Json> apply_envelope(const Json& document, std::string_view actor, const Json& command, const Clock& clock,
                            const EventIndex& index, EventLog& log);

// Whether `user` belongs to the room's encrypted membership: the room is initialised and the user is its
// creator or the target of one of its commits. False for everyone while the room is not initialised.
bool is_encrypted_member(bool initialised, const Json& room, const RoomEvents& room_events, std::string_view user);

}  // namespace bm
