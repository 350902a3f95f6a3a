/*
 * Checks an encrypted envelope command and turns it into a stored room event. Form comes first
 * (welcome, target, room and event ids, payload alphabet). Then come the room and the sender's
 * permissions, then whether the event id is taken, then the kind's membership rule against the
 * room's events. Only after all of that is the event numbered and appended, so every refusal
 * leaves the log as it was.
 */
#include "domain/envelope.hpp"

#include <cstdint>
#include <string>

#include "domain/dispatch_fields.hpp"
#include "roles/permissions.hpp"

namespace bm {
namespace {

using dispatch_detail::field_or_null;
using dispatch_detail::has_key;
using dispatch_detail::is_string_equal;

constexpr std::size_t kMaxPayload = 180000;  // `data` in characters, `welcome` in bytes
constexpr std::size_t kMaxTargetBytes = 100;

bool is_base64_byte(char c) {
    // Only the alphabet is checked, not where '=' stands or the length, so any mix of these
    // characters passes.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

bool all_base64_bytes(std::string_view text) {
    for (char c : text)
        if (!is_base64_byte(c)) return false;
    return true;
}

bool is_known_kind(std::string_view kind) {
    // check_membership treats every kind other than init, join and commit as message or action, so
    // this gate must run before it.
    return kind == "init" || kind == "join" || kind == "commit" || kind == "message" || kind == "action";
}

// An exact repeat: same sender and the same values under every key the event copies from the command
// (the command's values as received, untrimmed).
bool is_exact_repeat(const Json& stored, std::string_view actor, const Json& command) {
    // A key missing from both sides reads as null on each and counts as equal; sequence and
    // createdAt are not compared, so a repeat gets back the original number and time.
    if (str_field(stored, "senderId") != actor) return false;
    for (std::string_view key : {"roomId", "kind", "data", "targetId", "welcome", "action"}) {
        if (!json_equal(field_or_null(stored, key), field_or_null(command, key))) return false;
    }
    return true;
}

Status check_membership(const Json& document, std::string_view actor, std::string_view kind, const Json& room,
                        const std::string& room_id, const RoomEvents& room_events, const Json& command) {
    // Rules by kind: init only by the creator and only once; join only after init and only by a
    // non-member; commit only by the creator, for a non-member target who may view the room, has
    // sent a join and gets a non-empty welcome; message and action only by a member.
    const bool initialised = room_events.initialised();
    const bool actor_is_creator = str_field(room, "creatorId") == actor;
    if (kind == "init") {
        if (initialised || !actor_is_creator) return Failure("Only the room creator can initialize encryption once");
        return success();
    }
    if (kind == "join") {
        if (!initialised || is_encrypted_member(initialised, room, room_events, actor))
            return Failure("Cannot request room keys");
        return success();
    }
    if (kind == "commit") {
        const std::string_view target = str_field(command, "targetId");
        const bool valid = initialised && actor_is_creator &&
                           !is_encrypted_member(initialised, room, room_events, target) &&
                           has_permission(document, target, "viewChannel", room_id) &&
                           !str_field(command, "welcome").empty() &&
                           room_events.has_join_from(field_or_null(command, "targetId"));
        if (!valid) return Failure("Invalid membership commit");
        return success();
    }
    // "message" and "action"
    if (!is_encrypted_member(initialised, room, room_events, actor)) return Failure("Join the encrypted room first");
    return success();
}

}  // namespace

// The creator counts as a member from the init on, without needing a commit of their own.
bool is_encrypted_member(bool initialised, const Json& room, const RoomEvents& room_events, std::string_view user) {
    if (!initialised) return false;
    return str_field(room, "creatorId") == user || room_events.has_commit_for(user);
}

Result<Json> apply_envelope(const Json& document, std::string_view actor, const Json& command, const Clock& clock,
                            const EventIndex& index, EventLog& log) {
    // A welcome that is present must be non-empty text of base64-alphabet bytes, at most
    // kMaxPayload bytes long; a null welcome counts as present and is refused.
    if (has_key(command, "welcome")) {
        const Json& welcome = command["welcome"];
        if (!welcome.is_string()) return Failure("Invalid welcome");
        const std::string& text = welcome.get_ref<const std::string&>();
        if (text.empty() || text.size() > kMaxPayload || !all_base64_bytes(text)) return Failure("Invalid welcome");
    }
    if (has_key(command, "targetId")) {
        const Json& target = command["targetId"];
        if (!target.is_string() || target.get_ref<const std::string&>().size() > kMaxTargetBytes)
            return Failure("Invalid target");
    }
    Result<std::string> room_id = uuid_field(command, "roomId");
    if (!room_id) return std::move(room_id).error();
    Result<std::string> event_id = uuid_field(command, "id");
    if (!event_id) return std::move(event_id).error();
    Result<std::string> data = text_field(command, "data", 1, kMaxPayload);
    if (!data) return std::move(data).error();
    if (!all_base64_bytes(*data)) return Failure("Invalid encrypted envelope");

    const Json* room = find_chat_room(array_field(document, "rooms"), *room_id);
    if (room == nullptr) return Failure("Chat room not found");
    // Both permission checks run before the event id is looked up, so even an exact repeat is
    // refused once the sender has lost access.
    if (!has_permission(document, actor, "viewChannel", *room_id)) return Failure("View channel permission required");

    const std::string_view kind = str_field(command, "kind");
    // The text test stops a kind of another JSON type; only the five known words pass.
    if (!field_or_null(command, "kind").is_string() || !is_known_kind(kind)) return Failure("Invalid envelope kind");

    const Json& action = field_or_null(command, "action");
    if (kind == "message" || kind == "action") {
        // Pinning and deleting moderate the room; they are allowed to members who may not write in it.
        const std::string_view action_type = str_field(action, "type");
        // Example: a message kind whose action is {type: pin} skips the sendMessages check here,
        // but it is still refused below, because only the action kind may carry an action.
        const bool exempt = action_type == "pin" || action_type == "delete";
        if (!exempt && !has_permission(document, actor, "sendMessages", *room_id))
            return Failure("Send messages permission required");
    }

    // A used id settles the command before any rule of the room is read.
    const EventView events_view(index, log);
    if (const Json* used = events_view.first_with_id(*event_id)) {
        if (is_exact_repeat(*used, actor, command)) return Json(*used);
        return Failure("Message ID already used");
    }
    const RoomEvents room_events = events_view.room(*room_id);

    if (Status member = check_membership(document, actor, kind, *room, *room_id, room_events, command); !member)
        return std::move(member).error();

    // This check comes after membership, so a join that carries a targetId gets its membership
    // refusal first when that rule fails.
    if (kind != "commit" && (has_key(command, "targetId") || has_key(command, "welcome")))
        return Failure("Unexpected membership fields");
    if (kind == "action") {
        if (Status checked = check_message_action(document, actor, *room_id, room_events, action); !checked)
            return std::move(checked).error();
    } else if (has_key(command, "action")) {
        return Failure("Unexpected message action");
    }

    Json event = Json::object();
    event["type"] = "envelope";
    event["id"] = std::move(*event_id);
    event["roomId"] = *room_id;
    event["kind"] = kind;
    event["data"] = std::move(*data);
    event["senderId"] = actor;
    // Example: if the room's last stored event has sequence 7, this one gets 8; the first event of
    // a room gets 1.
    event["sequence"] = room_events.next_sequence();
    event["createdAt"] = now_rfc3339(clock);
    // Optional keys are copied as received, which is what is_exact_repeat compares when the same
    // id comes again.
    for (std::string_view key : {"targetId", "welcome", "action"}) {
        if (auto found = command.find(key); found != command.end()) event[std::string(key)] = *found;
    }

    // The document's `events` is only a stand-in, but one of another kind means the document is not in shape.
    if (const Json* events = find_field(document, "events"); events == nullptr || !events->is_array())
        return Failure("Invalid state: events");
    log.append(event);
    return event;
}

}  // namespace bm
