#include "server/fan_out.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "access/access.hpp"
#include "connections/live.hpp"
#include "roles/visibility.hpp"
#include "server/app_state.hpp"

namespace bm {

// Each viewer's room visibility is read once for all the events, and what a connection may see goes to it in
// order with one wake-up.
void fan_out_events(ServerState& state, std::span<const Json* const> events) {
    if (events.empty()) return;
    const Json& document = state.store.document;
    const auto rooms = array_field(document, "rooms");
    // The first room with the id is the one permissions read.
    std::vector<std::optional<std::size_t>> room_of;
    std::vector<OutboundMessage> messages;
    for (const Json* event : events) {
        const std::string_view room_id = str_field(*event, "roomId");
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < rooms.size(); ++i) {
            if (str_field(rooms[i], "id") == room_id) {
                index = i;
                break;
            }
        }
        room_of.push_back(index);
        messages.push_back(OutboundMessage{share_text(Json{{"event", *event}, {"type", "envelope"}})});
    }
    RoomVisibility visibility(document);
    std::vector<OutboundMessage> visible;
    for (auto& [id, entry] : state.live_connections) {
        const std::string_view member = connection_member_id(entry);
        if (!has_community_access(document, member)) continue;
        const std::vector<bool>& may_view = visibility.visible_rooms(member);
        visible.clear();
        for (std::size_t e = 0; e < messages.size(); ++e) {
            if (room_of[e] && *room_of[e] < may_view.size() && may_view[*room_of[e]]) visible.push_back(messages[e]);
        }
        if (!visible.empty()) send_all_to_connection(entry, visible);
    }
}

}  // namespace bm
