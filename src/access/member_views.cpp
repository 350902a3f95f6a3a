/*
 * Works out each member's view of one document on first request and caches it in views_, so later
 * lookups in the same hold return it. The transparent hash lets a string_view find an entry
 * without allocating.
 */
#include "access/member_views.hpp"

namespace bm {

MemberViews::MemberViews(const Json& document) : document_(document), rooms_(document), gate_(document) {}

const MemberView& MemberViews::of(std::string_view member_id) {
    if (auto found = views_.find(member_id); found != views_.end()) return found->second;
    MemberView view;
    view.access = gate_.admits(member_id);
    view.rooms = view.access ? &rooms_.visible_rooms(member_id) : &no_rooms_;
    view.invisible = rooms_.invisible_member(member_id);
    return views_.emplace(std::string(member_id), view).first->second;
}

std::optional<std::size_t> MemberViews::room_index(std::string_view room_id) const {
    const auto rooms = array_field(document_, "rooms");
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        if (str_field(rooms[i], "id") == room_id) return i;
    }
    return std::nullopt;
}

}  // namespace bm
