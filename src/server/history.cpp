#include "server/history.hpp"

#include "roles/permissions.hpp"

namespace bm {

namespace {

// A sequence that a page may carry: a JSON integer that is not negative.
bool sequence_above(const Json& event, std::uint64_t after) {
    const std::optional<std::uint64_t> sequence = non_negative_integer(field_or_null(event, "sequence"));
    return sequence && *sequence > after;
}

}  // namespace

Result<std::uint64_t> parse_history_after(const Json* after) {
    if (!after) return std::uint64_t{0};
    if (const std::optional<std::uint64_t> value = non_negative_integer(*after)) return *value;
    return Failure("Invalid sequence");
}

Json room_events_after(const Json& document, std::string_view room_id, std::uint64_t after, std::size_t limit) {
    Json events = Json::array();
    if (limit == 0) return events;
    for (const Json& event : array_field(document, "events")) {
        if (!event.is_object()) continue;
        const Json* room = find_field(event, "roomId");
        if (!room || !room->is_string() || room->get_ref<const std::string&>() != room_id) continue;
        if (!sequence_above(event, after)) continue;
        events.push_back(event);
        if (events.size() >= limit) break;
    }
    return events;
}

Result<Json> history_reply(const Json& document, std::string_view member_id, const Json& message) {
    const std::string_view room_id = str_field(message, "roomId");
    if (!find_chat_room(array_field(document, "rooms"), room_id)) return Failure("Chat room not found");
    if (!has_permission(document, member_id, "viewChannel", room_id)) {
        return Failure("View channel permission required");
    }
    auto after = parse_history_after(find_field(message, "after"));
    if (!after) return std::move(after).error();
    Json events = room_events_after(document, room_id, *after);
    const bool more = events.size() >= HISTORY_PAGE_SIZE;
    return Json{{"events", std::move(events)}, {"more", more}, {"roomId", room_id}, {"type", "history"}};
}

}  // namespace bm
