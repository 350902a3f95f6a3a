#include "server/history.hpp"

#include "roles/permissions.hpp"

namespace bm {

Result<std::uint64_t> parse_history_after(const Json* after) {
    if (!after) return std::uint64_t{0};
    if (const std::optional<std::uint64_t> value = non_negative_integer(*after)) return *value;
    return Failure("Invalid sequence");
}

Json room_events_after(const Json& document, const EventIndex* index, std::string_view room_id, std::uint64_t after,
                       std::size_t limit) {
    const EventView view(document, index);
    Json events = Json::array();
    for (const Json* event : view.room(room_id).after(after, limit)) events.push_back(*event);
    return events;
}

Result<Json> history_reply(const Json& document, const EventIndex* index, std::string_view member_id,
                           const Json& message) {
    const std::string_view room_id = str_field(message, "roomId");
    if (!find_chat_room(array_field(document, "rooms"), room_id)) return Failure("Chat room not found");
    if (!has_permission(document, member_id, "viewChannel", room_id)) {
        return Failure("View channel permission required");
    }
    auto after = parse_history_after(find_field(message, "after"));
    if (!after) return std::move(after).error();
    Json events = room_events_after(document, index, room_id, *after);
    const bool more = events.size() >= HISTORY_PAGE_SIZE;
    return Json{{"events", std::move(events)}, {"more", more}, {"roomId", room_id}, {"type", "history"}};
}

}  // namespace bm
