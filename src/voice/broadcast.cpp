/*
 * Decides who may join a call room and tells live connections about calls. broadcast_voice_state
 * sends two kinds of message. First, each granted participant with a live connection gets its own
 * room's "voiceState". Then each connection whose member passes the access gate gets
 * "voicePresence" for the call rooms it may see. Presence entries are built once per room, each
 * presence text once per visible-room list, and the texts are shared across connections.
 * leave_call drops a connection's voice bookkeeping and broadcasts only when a call place went
 * away.
 */
#include "voice/broadcast.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "access/access.hpp"
#include "access/member_views.hpp"
#include "roles/permissions.hpp"

namespace bm {

namespace {

// A missing or non-string "type" makes the room an ordinary one.
bool is_call_room(const Json& room) {
    const Json* type = find_field(room, "type");
    return type && type->is_string() && type->get_ref<const std::string&>() == "call";
}

// The participant list includes the recipient itself and leaves out ungranted places;
// "iceExpiresAt" is set only when the relay credentials carry an expiry.
Json voice_state_message(const VoiceRegistry& registry, const VoiceParticipant& participant) {
    Json message{{"type", "voiceState"},
                 {"roomId", participant.room_id},
                 {"sessionId", participant.session_id},
                 {"participants", call_participants(registry, participant.room_id)},
                 {"iceServers", participant.ice_servers}};
    if (participant.ice_expires_at) message["iceExpiresAt"] = *participant.ice_expires_at;
    return message;
}

}  // namespace

bool can_join_call(const Json& document, std::string_view member_id, std::string_view room_id) {
    if (!has_community_access(document, member_id)) return false;
    for (const Json& room : array_field(document, "rooms")) {
        const Json* id = find_field(room, "id");
        // A room with a matching id that is not a call room is skipped, so only a call room with
        // that id can decide the answer; with none the result is false.
        if (!id || !id->is_string() || id->get_ref<const std::string&>() != room_id || !is_call_room(room)) continue;
        return has_permission(document, member_id, "connect", room_id);
    }
    return false;
}

// Listed in the map's iteration order; ungranted places, still waiting for relay access, are left
// out.
Json call_participants(const VoiceRegistry& registry, std::string_view room_id) {
    Json list = Json::array();
    for (const auto& [id, participant] : registry.participants) {
        if (!participant.granted || participant.room_id != room_id) continue;
        list.push_back(Json{{"userId", participant.user_id}, {"sessionId", participant.session_id}});
    }
    return list;
}

namespace {

// The presence entry of every call room, by the room's place in the document's list; other rooms have none. An
// entry does not depend on who views it, only whether it is shown does.
std::vector<std::optional<Json>> presence_entries(const Json& document, const VoiceRegistry& registry,
                                                  std::span<const Json> rooms, std::int64_t now_ms) {
    // One slot per room so a viewer's visibility flags can be matched by index; non-object and
    // non-call rooms keep an empty slot.
    std::vector<std::optional<Json>> entries(rooms.size());
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        const Json& room = rooms[i];
        if (!room.is_object() || !is_call_room(room)) continue;
        const std::string_view room_id = str_field(room, "id");
        Json user_ids = Json::array();
        for (const auto& [id, participant] : registry.participants) {
            if (!participant.granted || participant.room_id != room_id) continue;
            // Unlike call_participants, presence hides places whose relay credentials have expired
            // and members who lost the join right, even before the sweep removes them.
            if (participant.ice_expires_at && *participant.ice_expires_at <= now_ms) continue;
            if (!can_join_call(document, participant.user_id, room_id)) continue;
            user_ids.push_back(participant.user_id);
        }
        entries[i] = Json{{"roomId", field_or_null(room, "id")}, {"userIds", std::move(user_ids)}};
    }
    return entries;
}

}  // namespace

void broadcast_voice_state(const VoiceScope& scope) {
    const VoiceRegistry& registry = scope.registry;
    // Read once so every presence entry is judged against the same instant.
    const std::int64_t now = scope.clock.unix_millis_signed();
    for (const auto& [id, participant] : registry.participants) {
        if (!participant.granted) continue;
        auto live = scope.live_connections.find(id);
        if (live == scope.live_connections.end()) continue;
        send_to_connection(live->second, voice_state_message(registry, participant));
    }

    const Json& document = scope.document;
    const Json* rooms = find_field(document, "rooms");
    const std::span<const Json> room_list =
        rooms && rooms->is_array() ? std::span<const Json>(rooms->get_ref<const Json::array_t&>()) : std::span<const Json>();
    // Viewers who may see the same rooms get the same bytes: each distinct presence list is built and serialised
    // once per broadcast, as the snapshots are.
    const std::vector<std::optional<Json>> entries = presence_entries(document, registry, room_list, now);
    MemberViews views(document);
    std::map<const std::vector<bool>*, SharedText, RoomsLess> texts;
    for (auto& [id, entry] : scope.live_connections) {
        const MemberView& view = views.of(connection_member_id(entry));
        // Connections of members without community access get no presence at all.
        if (!view.access) continue;
        const std::vector<bool>& visible = *view.rooms;
        // The first lookup default-constructs an empty text, which the check below fills once;
        // later viewers with the same key reuse it.
        SharedText& text = texts[&visible];
        if (!text) {
            Json list = Json::array();
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i] && visible[i]) list.push_back(*entries[i]);
            }
            text = share_text(Json{{"type", "voicePresence"},
                                   {"serverId", field_or_null(document, "id")},
                                   {"rooms", std::move(list)}});
        }
        send_to_connection(entry, OutboundMessage{text});
    }
}

void leave_call(const VoiceScope& scope, const ConnectionId& connection) {
    VoiceRegistry& registry = scope.registry;
    registry.prepare_windows.erase(connection);
    // The prepare window goes in any case; with no call place removed nothing is broadcast, so a
    // repeated leave sends nothing.
    if (registry.participants.erase(connection) > 0) broadcast_voice_state(scope);
}

}  // namespace bm
