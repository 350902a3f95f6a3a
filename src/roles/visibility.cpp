/*
 * Answers which rooms a viewer may see without asking `has_permission` per room for every viewer.
 * The constructor indexes the document once: its owner id, the first member record of each id, the
 * ids whose records are invisible and every id an overwrite targets. `visible_rooms` reduces a
 * viewer to a profile key built from those indexes, computes the flags only for a key not seen
 * before, and hands back the cached vector otherwise. `may_view` looks up one room's flag in that
 * vector.
 */
#include "roles/visibility.hpp"

#include "roles/permissions.hpp"

namespace bm {

bool is_invisible(const Json& member) {
    const Json* availability = find_field(member, "availability");
    return availability && availability->is_string() && availability->get_ref<const std::string&>() == "invisible";
}

RoomVisibility::RoomVisibility(const Json& document) : document_(document) {
    const Json* owner = find_field(document, "ownerId");
    if (owner && owner->is_string()) owner_id_ = owner->get_ref<const std::string&>();
    for (const Json& member : array_field(document, "members")) {
        const std::string_view id = str_field(member, "id");
        records_.emplace(id, &member);  // the first record of an id is the one permissions read
        if (member.is_object() && is_invisible(member)) invisible_.emplace(id);
    }
    for (const Json& room : array_field(document, "rooms")) {
        for (const Json& overwrite : array_field(room, "overwrites")) {
            if (overwrite.is_object()) overwrite_targets_.emplace(str_field(overwrite, "targetId"));
        }
    }
}

const std::vector<bool>& RoomVisibility::visible_rooms(std::string_view viewer_id) {
    // The member buffer is cleared, not rebuilt, so it keeps its capacity from one call to the
    // next.
    std::string& profile = profile_;
    profile.clear();
    if (viewer_id.empty()) {
        profile = "nobody";
    } else if (owner_id_ && *owner_id_ == viewer_id) {
        profile = "owner";
    } else if (overwrite_targets_.contains(viewer_id)) {
        profile = "named:";  // an overwrite names this viewer: its rooms are its own
        profile += viewer_id;
    } else if (auto record = records_.find(viewer_id); record == records_.end()) {
        profile = "no record";
    } else {
        const Json* role_ids = find_field(*record->second, "roleIds");
        profile = "roles:";
        // Two viewers whose role id arrays dump to the same text share one entry: ["a","b"] gives
        // "roles:[\"a\",\"b\"]". The same ids in another order get a separate entry computed anew.
        profile += role_ids && role_ids->is_array() ? dump_compact(*role_ids) : "[]";
    }
    // The flags come from the first viewer seen with this profile. The returned reference stays
    // valid because map nodes never move.
    auto [it, added] = rooms_by_profile_.try_emplace(profile);
    if (added) {
        for (const Json& room : array_field(document_, "rooms")) {
            it->second.push_back(has_permission(document_, viewer_id, "viewChannel", str_field(room, "id")));
        }
    }
    return it->second;
}

bool RoomVisibility::may_view(std::string_view viewer_id, std::string_view room_id) {
    // The first room with the id is the one permissions read.
    const auto rooms = array_field(document_, "rooms");
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        // Index i lines up with the vector because both walk the same "rooms" array in order.
        if (str_field(rooms[i], "id") == room_id) return visible_rooms(viewer_id)[i];
    }
    // An unknown room id is never visible.
    return false;
}

bool RoomVisibility::invisible_member(std::string_view viewer_id) const { return invisible_.contains(viewer_id); }

}  // namespace bm
