/*
 * Parses the cursor of a history request and writes the history reply text by hand. It checks that
 * the room exists and that the member may view it, then copies up to one page of the events' kept
 * text into the reply envelope.
 */
#include "server/history.hpp"

#include <vector>

#include "domain/event_log.hpp"
#include "roles/permissions.hpp"

namespace bm {

Result<std::uint64_t> parse_history_after(const Json* after) {
    // An absent key starts from the beginning of the room.
    if (!after) return std::uint64_t{0};
    if (const std::optional<std::uint64_t> value = non_negative_integer(*after)) return *value;
    return Failure("Invalid sequence");
}

Result<std::string> history_reply(const Json& document, const EventIndex& index, const EventLog& log,
                                  std::string_view member_id, const Json& message) {
    const std::string_view room_id = str_field(message, "roomId");
    // The room check runs before the permission check, so an unknown room always gives "Chat room
    // not found", whatever the member's rights.
    if (!find_chat_room(array_field(document, "rooms"), room_id)) return Failure("Chat room not found");
    if (!has_permission(document, member_id, "viewChannel", room_id)) {
        return Failure("View channel permission required");
    }
    auto after = parse_history_after(find_field(message, "after"));
    if (!after) return std::move(after).error();
    const EventView view(index, log);
    const std::vector<std::size_t> page = view.room(room_id).positions_after(*after, HISTORY_PAGE_SIZE);
    // The bytes dump_compact writes for {"events":[...],"more":...,"roomId":...,"type":"history"}, the events
    // copied from their kept text.
    std::string text = "{\"events\":[";
    for (std::size_t i = 0; i < page.size(); ++i) {
        if (i != 0) text.push_back(',');
        view.source().append_text(text, page[i]);
    }
    // "more" is true whenever the page is full, so when exactly HISTORY_PAGE_SIZE events remain it
    // still says true, and the next request returns an empty page.
    text += page.size() >= HISTORY_PAGE_SIZE ? "],\"more\":true,\"roomId\":" : "],\"more\":false,\"roomId\":";
    // The room id goes through dump_compact, so its quoting and escapes match the rest of the
    // hand-built text.
    text += dump_compact(Json(room_id));
    text += ",\"type\":\"history\"}";
    return text;
}

}  // namespace bm
