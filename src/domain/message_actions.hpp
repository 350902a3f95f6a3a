#pragma once
// Message actions (pin, edit, react, delete) carried by envelopes of kind "action". The document keeps no
// pinned list or reaction counts: the stored action events are the only record, so these checks decide only
// whether one more action may be stored.
#include <string_view>

#include "common/failure.hpp"
#include "common/json.hpp"
#include "domain/event_index.hpp"

namespace bm {

// The first "message" event of the room whose `id` equals the action's `targetId` as a JSON value.
const Json* find_message(const RoomEvents& room_events, const Json& action);

// Whether some event of the room holds a "delete" action for the same `targetId`.
bool is_message_deleted(const RoomEvents& room_events, const Json& action);

// One emoji (a single grapheme cluster with an emoji code point) or a custom reference "<:name:uuid>".
// Never fails; texts longer than 80 code points are refused before any segmentation.
bool validate_reaction_emoji(std::string_view text);

// The action checks of an "action" envelope, in their fixed order; `action` is the command's `action`
// value (null when absent).
Status check_message_action(const Json& document, std::string_view actor, const std::string& room_id,
                            const RoomEvents& room_events, const Json& action);

}  // namespace bm
