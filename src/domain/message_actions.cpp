/*
 * Decides whether one more "action" envelope may be stored for a room by reading only the room's
 * stored events through RoomEvents. check_message_action first finds the target message, then
 * refuses a target already deleted, and only then branches on the action's type. A missing target
 * or a deleted one is therefore reported before any type, flag, ownership or permission check.
 */
#include "domain/message_actions.hpp"

#include "domain/dispatch_fields.hpp"
#include "roles/permissions.hpp"

namespace bm {

using dispatch_detail::field_or_null;

const Json* find_message(const RoomEvents& room_events, const Json& action) {
    // An absent `targetId` is looked up as null, so the lookup goes by JSON value and never by
    // text alone.
    return room_events.find_message(field_or_null(action, "targetId"));
}

bool is_message_deleted(const RoomEvents& room_events, const Json& action) {
    return room_events.has_delete_for(field_or_null(action, "targetId"));
}

Status check_message_action(const Json& document, std::string_view actor, const std::string& room_id,
                            const RoomEvents& room_events, const Json& action) {
    const Json* target = find_message(room_events, action);
    if (target == nullptr) return Failure("Message not found");
    // This refuses every action type on a deleted message, a second "delete" included.
    if (is_message_deleted(room_events, action)) return Failure("Message was deleted");

    const std::string_view type = str_field(action, "type");
    // Only a text `senderId` can equal the actor; a message with a non-text sender is nobody's
    // own.
    const bool own_message = str_field(*target, "senderId") == actor;
    if (type == "pin") {
        // Permission first, then the flag; both refusals read the same to the client.
        if (!has_permission(document, actor, "pinMessages", room_id) || !field_or_null(action, "active").is_boolean())
            return Failure("Pin messages permission required");
        return success();
    }
    if (type == "edit") {
        // Nobody edits another member's words, not even the owner.
        if (!own_message) return Failure("You can only edit your own messages");
        return success();
    }
    if (type == "react") {
        if (!field_or_null(action, "active").is_boolean()) return Failure("Invalid reaction state");
        if (!validate_reaction_emoji(str_field(action, "emoji"))) return Failure("Choose one emoji");
        return success();
    }
    if (type == "delete") {
        if (!own_message && !has_permission(document, actor, "deleteMessages", room_id))
            return Failure("Delete messages permission required");
        return success();
    }
    // This is reached only when the target exists and is not deleted, so an unknown type aimed at
    // a missing message reads "Message not found".
    return Failure("Invalid message action");
}

}  // namespace bm
