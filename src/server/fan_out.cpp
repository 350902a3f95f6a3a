#include "server/fan_out.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "access/member_views.hpp"
#include "connections/live.hpp"
#include "server/app_state.hpp"

namespace bm {

// What each member may see is worked out once for all the events (MemberViews), and what a connection may see
// goes to it in order with one wake-up.
void fan_out_events(ServerState& state, std::span<const Json* const> events) {
    if (events.empty()) return;
    MemberViews views(state.store.document);
    std::vector<std::optional<std::size_t>> room_of;
    std::vector<OutboundMessage> messages;
    room_of.reserve(events.size());
    messages.reserve(events.size());
    for (const Json* event : events) {
        room_of.push_back(views.room_index(str_field(*event, "roomId")));
        messages.push_back(OutboundMessage{share_text(Json{{"event", *event}, {"type", "envelope"}})});
    }
    std::vector<OutboundMessage> visible;
    for (auto& [id, entry] : state.live_connections) {
        const MemberView& view = views.of(connection_member_id(entry));
        if (!view.access) continue;
        visible.clear();
        for (std::size_t e = 0; e < messages.size(); ++e) {
            if (room_of[e] && view.sees(*room_of[e])) visible.push_back(messages[e]);
        }
        if (!visible.empty()) send_all_to_connection(entry, visible);
    }
}

}  // namespace bm
