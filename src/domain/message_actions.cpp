#include "domain/message_actions.hpp"

#include "domain/dispatch_fields.hpp"
#include "roles/permissions.hpp"

namespace bm {

using dispatch_detail::field_or_null;
using dispatch_detail::is_string_equal;

const Json* find_message(const RoomEvents& room_events, const Json& action) {
    const Json& target_id = field_or_null(action, "targetId");
    for (const Json* event : room_events) {
        if (json_equal(field_or_null(*event, "id"), target_id) && is_string_equal(field_or_null(*event, "kind"), "message"))
            return event;
    }
    return nullptr;
}

bool is_message_deleted(const RoomEvents& room_events, const Json& action) {
    const Json& target_id = field_or_null(action, "targetId");
    for (const Json* event : room_events) {
        const Json* stored = find_field(*event, "action");
        if (stored == nullptr || !stored->is_object()) continue;
        if (is_string_equal(field_or_null(*stored, "type"), "delete") &&
            json_equal(field_or_null(*stored, "targetId"), target_id))
            return true;
    }
    return false;
}

Status check_message_action(const Json& document, std::string_view actor, const std::string& room_id,
                            const RoomEvents& room_events, const Json& action) {
    const Json* target = find_message(room_events, action);
    if (target == nullptr) return Failure("Message not found");
    if (is_message_deleted(room_events, action)) return Failure("Message was deleted");

    const std::string_view type = str_field(action, "type");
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
    return Failure("Invalid message action");
}

}  // namespace bm
