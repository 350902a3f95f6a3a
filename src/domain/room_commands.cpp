// The room commands: create a chat or call room, change its name, topic, NSFW mark and call quality, and
// delete it with its events. Changes carry the values the client last saw, so two editors never silently
// overwrite each other.
#include <cstddef>
#include <string>

#include "call_quality/call_quality.hpp"
#include "domain/dispatch.hpp"
#include "domain/dispatch_fields.hpp"
#include "roles/permissions.hpp"

namespace bm {
namespace {

using dispatch_detail::field_or_null;
using dispatch_detail::has_key;
using dispatch_detail::is_string_equal;

// At most 100 rooms. create_room refuses when the list already holds 100, because the check counts
// the rooms that exist before the new one is added.
constexpr std::size_t kMaxRooms = 100;
// These are the bounds passed to text_field for room names (minimum 1) and topics (minimum 0). An
// empty topic can pass, but an empty name cannot.
constexpr std::size_t kMaxRoomNameChars = 40;
constexpr std::size_t kMaxTopicChars = 160;

constexpr const char* kNoRoomPermission = "Room management permission required";
constexpr const char* kDetailsChanged = "Channel details changed. Reload before saving.";

// Creation checks three things before it touches the document: the manageRooms permission with no
// room id, the room limit and the type. The new room gets a fresh id and the actor as creator,
// with no nsfw or callQuality key. update_room later reads those missing keys as false and as the
// default quality.
Status create_room(Json& document, std::string_view actor, const Json& command, const DispatchEnv& env) {
    if (!has_permission(document, actor, "manageRooms")) return Failure(kNoRoomPermission);
    if (array_field(document, "rooms").size() >= kMaxRooms) return Failure("Room limit reached");
    // Any other value fails both comparisons, including a missing roomType, which field_or_null
    // yields as null.
    const Json& room_type = field_or_null(command, "roomType");
    if (!is_string_equal(room_type, "chat") && !is_string_equal(room_type, "call"))
        return Failure("Invalid room type");
    auto rooms = state_array(document, "rooms");
    if (!rooms) return std::move(rooms).error();
    std::string id = env.ids.new_id();
    auto name = text_field(command, "name", 1, kMaxRoomNameChars);
    if (!name) return std::move(name).error();
    // A command without a topic key stores an empty topic. A topic key that is present must pass
    // text_field with the 0 to 160 bounds.
    std::string topic;
    if (has_key(command, "topic")) {
        auto sent = text_field(command, "topic", 0, kMaxTopicChars);
        if (!sent) return std::move(sent).error();
        topic = std::move(*sent);
    }
    Json room = Json::object();
    room["id"] = std::move(id);
    room["name"] = std::move(*name);
    room["type"] = room_type;
    room["creatorId"] = std::string(actor);
    room["topic"] = std::move(topic);
    (*rooms)->push_back(std::move(room));
    return success();
}

// The steps updateRoom and deleteRoom share: the room id, the permission in that room, and the name the
// client last saw. Yields the room's index in `rooms`.
Result<std::size_t> find_managed_room(const Json& document, std::string_view actor, const Json& command,
                                      std::string& room_id) {
    auto id = uuid_field(command, "roomId");
    if (!id) return std::move(id).error();
    room_id = std::move(*id);
    // The engine answers false for a room that does not exist, so a stale id ends here too.
    if (!has_permission(document, actor, "manageRooms", room_id)) return Failure(kNoRoomPermission);
    const auto rooms = array_field(document, "rooms");
    std::size_t index = 0;
    while (index < rooms.size() && str_field(rooms[index], "id") != room_id) ++index;
    if (index == rooms.size()) return Failure(kNoRoomPermission);  // unreachable: the engine found it
    // expectedName must equal the stored name exactly. A command without expectedName matches only
    // a room whose name is missing or null, since both sides then read as null.
    if (!json_equal(field_or_null(rooms[index], "name"), field_or_null(command, "expectedName")))
        return Failure(kDetailsChanged);
    return index;
}

// Both state arrays are obtained before anything is removed, so a failure from either returns with
// the rooms untouched. On success the room leaves the list and its events leave the log.
Status delete_room(Json& document, std::string_view actor, const Json& command, EventLog& log) {
    std::string room_id;
    auto found = find_managed_room(document, actor, command, room_id);
    if (!found) return std::move(found).error();
    auto rooms = state_array(document, "rooms");
    if (!rooms) return std::move(rooms).error();
    auto events = state_array(document, "events");  // a stand-in, but of its kind
    if (!events) return std::move(events).error();
    remove_by_id(**rooms, room_id);
    log.remove_room(room_id);
    return success();
}

Status update_room(Json& document, std::string_view actor, const Json& command) {
    std::string room_id;
    auto found = find_managed_room(document, actor, command, room_id);
    if (!found) return std::move(found).error();
    // The stored room is read here only for comparisons. Every expectation is checked before
    // state_array is asked for the writable list, so a failed check leaves the room as it was.
    const Json& room = array_field(document, "rooms")[*found];
    if (!json_equal(field_or_null(room, "topic"), field_or_null(command, "expectedTopic")))
        return Failure(kDetailsChanged);
    auto name = text_field(command, "name", 1, kMaxRoomNameChars);
    if (!name) return std::move(name).error();
    auto topic = text_field(command, "topic", 0, kMaxTopicChars);
    if (!topic) return std::move(topic).error();

    // nsfw and callQuality change only when their key is sent, while name and topic are written on
    // every update.
    const bool sets_nsfw = has_key(command, "nsfw");
    bool nsfw = false;
    if (sets_nsfw) {
        const Json& sent = field_or_null(command, "nsfw");
        if (!sent.is_boolean()) return Failure("Invalid NSFW setting");
        nsfw = sent.get<bool>();
        const Json& stored = field_or_null(room, "nsfw");
        // A missing or non-boolean stored mark reads as false. So a room never marked NSFW matches
        // an expectedNsfw of false.
        const bool current = stored.is_boolean() && stored.get<bool>();
        const Json& expected = field_or_null(command, "expectedNsfw");
        // expectedNsfw is required whenever nsfw is sent. A missing or non-boolean value fails the
        // same way a mismatch does.
        if (!expected.is_boolean() || expected.get<bool>() != current)
            return Failure("Channel NSFW setting changed. Reload before saving.");
    }

    const bool sets_quality = has_key(command, "callQuality");
    Json quality;
    if (sets_quality) {
        // The room type is checked before the payload is validated, so a chat room gets this
        // message even for a malformed quality.
        if (str_field(room, "type") != "call") return Failure("Quality settings apply only to call channels");
        auto sent = validate_call_quality(field_or_null(command, "callQuality"));
        if (!sent) return std::move(sent).error();
        auto expected = validate_call_quality(field_or_null(command, "expectedCallQuality"));
        if (!expected) return std::move(expected).error();
        // A stored null reads like an absent key: the room still has the default settings.
        const Json& stored = field_or_null(room, "callQuality");
        // Example: a call room created without callQuality has a missing key, which reads as null.
        // It is therefore compared as default_call_quality() against the validated
        // expectedCallQuality, so a client that saw the defaults can save.
        const Json current = stored.is_null() ? Json(default_call_quality()) : stored;
        if (!json_equal(current, Json(*expected)))
            return Failure("Call quality changed. Reload the latest details before saving.");
        quality = *sent;
    }

    auto rooms = state_array(document, "rooms");
    if (!rooms) return std::move(rooms).error();
    Json& target = (**rooms)[*found];
    target["name"] = std::move(*name);
    target["topic"] = std::move(*topic);
    if (sets_nsfw) target["nsfw"] = nsfw;
    if (sets_quality) target["callQuality"] = std::move(quality);
    return success();
}

}  // namespace

// Routes the three room command types. Any other type is refused without touching the document,
// and only deleteRoom receives the event log.
Status apply_room_command(Json& document, std::string_view actor, CommandType type, const Json& command,
                          const DispatchEnv& env) {
    switch (type) {
        case CommandType::createRoom:
            return create_room(document, actor, command, env);
        case CommandType::updateRoom:
            return update_room(document, actor, command);
        case CommandType::deleteRoom:
            return delete_room(document, actor, command, env.log);
        default:
            return Failure("Unsupported command");
    }
}

}  // namespace bm
