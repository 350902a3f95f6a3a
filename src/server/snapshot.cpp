/*
 * Builds each member's view of the community and pushes it to their live connections. Each view
 * holds the rooms the member may view, the members with their presence, roles and branding.
 * permissions_v2 chooses between the full shape and a legacy one that drops overwrites and
 * presence fields and reduces roles to summaries. push_snapshots takes the connected set before it
 * prunes closed connections, then groups viewers by every input their snapshot depends on, so
 * viewers with equal inputs share one build and serialisation. broadcast_snapshots follows that
 * push with the voice broadcast and publishes the online count.
 */
#include "server/snapshot.hpp"

#include <compare>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "access/member_views.hpp"
#include "common/clock.hpp"
#include "roles/permissions.hpp"
#include "roles/role_rules.hpp"
#include "server/app_state.hpp"
#include "voice/broadcast.hpp"

namespace bm {

namespace {


// The fallback is used only when the key is absent; a stored null is copied as it is.
Json copy_or(const Json& document, std::string_view key, Json fallback) {
    const Json* value = find_field(document, key);
    return value ? *value : fallback;
}

// True when the member's status has an expiry that is an integer (of signed 64-bit range) at or before now.
bool status_expired(const Json& member, std::int64_t now_ms) {
    const Json* expires = find_field(member, "statusExpiresAt");
    if (!expires) return false;
    // Signed-range integers are compared directly. Unsigned values above INT64_MAX, floats and
    // strings never count as expired.
    if (expires->is_number_integer() && !expires->is_number_unsigned()) {
        return expires->get<std::int64_t>() <= now_ms;
    }
    if (expires->is_number_unsigned()) {
        const std::uint64_t value = expires->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        return static_cast<std::int64_t>(value) <= now_ms;
    }
    return false;
}

Json member_view(const Json& stored, const ConnectedSet& connected, std::string_view viewer_id,
                 bool permissions_v2, std::int64_t now_ms) {
    Json member = stored;
    if (!member.is_object()) return member;
    const std::string_view id = str_field(stored, "id");
    const bool invisible = is_invisible(stored);
    // A member is online only with a live connection and without invisible availability, so
    // invisible members show as offline to everyone, themselves included.
    member["online"] = connected.contains(id) && !invisible;
    // Other viewers see the availability replaced by "online"; only the member's own view keeps
    // the stored value.
    if (invisible && id != viewer_id) member["availability"] = "online";
    // An expired status clears only its text; the expiry field stays.
    if (status_expired(stored, now_ms)) member["statusText"] = "";
    // Runs after the edits above, so legacy viewers lose all three presence fields however they
    // were set.
    if (!permissions_v2) {
        member.erase("availability");
        member.erase("statusText");
        member.erase("statusExpiresAt");
    }
    return member;
}

bool password_protected(const Json& document) {
    const Json* access = find_field(document, "access");
    if (!access) return false;
    const Json* hash = find_field(*access, "passwordHash");
    // Only a non-empty string hash counts as protected.
    return hash && hash->is_string() && !hash->get_ref<const std::string&>().empty();
}

}  // namespace

ConnectedSet connected_member_ids(const LiveConnections& live) {
    ConnectedSet ids;
    // The set removes duplicates, so a member with several connections counts once.
    for (const auto& [key, entry] : live) ids.emplace(connection_member_id(entry));
    return ids;
}

Json legacy_role_summaries(std::span<const Json> roles, std::size_t limit) {
    Json summaries = Json::array();
    for (const Json& role : roles) {
        // The limit counts summaries written; a skipped everyone role does not use it up.
        if (summaries.size() >= limit) break;
        if (role.is_object()) {
            const Json* id = find_field(role, "id");
            if (id && id->is_string() && id->get_ref<const std::string&>() == EVERYONE_ROLE_ID) continue;
        }
        Json permissions = Json::array();
        for (const Json& p : array_field(role, "permissions")) {
            // Only these two permissions are kept, in stored order.
            if (p.is_string() && (p == "manageRooms" || p == "manageRoles")) permissions.push_back(p);
        }
        summaries.push_back(Json{{"id", copy_or(role, "id", nullptr)},
                                 {"name", copy_or(role, "name", nullptr)},
                                 {"permissions", std::move(permissions)}});
    }
    return summaries;
}

Json build_snapshot(const Json& document, const ConnectedSet& connected, std::string_view viewer_id,
                    bool permissions_v2, std::int64_t now_ms) {
    Json rooms = Json::array();
    for (const Json& room : array_field(document, "rooms")) {
        // Rooms the viewer may not view are left out entirely.
        if (!has_permission(document, viewer_id, "viewChannel", str_field(room, "id"))) continue;
        Json copy = room;
        if (!permissions_v2 && copy.is_object()) copy.erase("overwrites");
        rooms.push_back(std::move(copy));
    }

    Json members = Json::array();
    for (const Json& member : array_field(document, "members")) {
        members.push_back(member_view(member, connected, viewer_id, permissions_v2, now_ms));
    }

    const auto stored_roles = array_field(document, "roles");
    Json roles = permissions_v2 ? Json(std::vector<Json>(stored_roles.begin(), stored_roles.end()))
                                : legacy_role_summaries(stored_roles);
    if (roles.is_null()) roles = Json::array();

    Json body = Json::object();
    body["branding"] = copy_or(document, "branding", Json{{"banner", nullptr}, {"icon", nullptr}});
    body["expressions"] = copy_or(document, "expressions", Json::array());
    body["id"] = copy_or(document, "id", nullptr);
    body["members"] = std::move(members);
    body["name"] = copy_or(document, "name", nullptr);
    // Counts distinct connected members, invisible ones included, although their entries show
    // online as false.
    body["onlineCount"] = connected.size();
    body["ownerId"] = copy_or(document, "ownerId", nullptr);
    body["passwordProtected"] = password_protected(document);
    body["roles"] = std::move(roles);
    body["rooms"] = std::move(rooms);
    body["serverPasswordSupported"] = true;
    return body;
}

namespace {

// Everything a viewer's snapshot depends on besides what one broadcast shares (the document, the connected set
// and the time): viewers with equal keys get byte-identical snapshots.
struct SnapshotViewKey {
    bool permissions_v2 = false;
    // Compared by the vector's contents, not by the pointer.
    const std::vector<bool>* visible_rooms = nullptr;  // "viewChannel" for each element of the document's rooms
    // Invisible viewers get their own key, because their view alone keeps their stored
    // availability; all visible viewers share nullopt.
    std::optional<std::string_view> invisible_self;  // the viewer's id when the viewer's own entry is invisible
};

struct SnapshotViewLess {
    bool operator()(const SnapshotViewKey& a, const SnapshotViewKey& b) const {
        if (a.permissions_v2 != b.permissions_v2) return a.permissions_v2 < b.permissions_v2;
        // Viewers with equal visibility share a build even when they point at different vectors.
        if (*a.visible_rooms != *b.visible_rooms) return RoomsLess{}(a.visible_rooms, b.visible_rooms);
        return a.invisible_self < b.invisible_self;
    }
};

}  // namespace

void push_snapshots(const Json& document, LiveConnections& live, std::int64_t now_ms) {
    // Taken before pruning: connections dropped below still count as online in this broadcast.
    const ConnectedSet connected = connected_member_ids(live);
    std::erase_if(live, [](const auto& item) {
        const ConnectionEntry& entry = item.second;
        // A connection is pruned when its outbound queue is closed, when it has no closed flag, or
        // when that flag is set.
        return entry.outbound.is_closed() || !entry.closed || entry.closed->load();
    });
    // Viewers whose snapshots cannot differ share one build and one serialisation, within this broadcast only.
    MemberViews views(document);
    std::map<SnapshotViewKey, SharedText, SnapshotViewLess> texts;
    for (auto& [id, entry] : live) {
        const std::string_view viewer = connection_member_id(entry);
        const MemberView& view = views.of(viewer);
        // Members without access receive nothing but keep their connections.
        if (!view.access) continue;
        // The viewer's own id shows only where the viewer's own entry keeps its "invisible" availability.
        SnapshotViewKey key{entry.permissions_v2, view.rooms, view.invisible ? std::optional(viewer) : std::nullopt};
        // operator[] adds an empty text for a new key; it is filled only on that first use.
        SharedText& text = texts[key];
        if (!text) {
            text = share_text(Json{{"snapshot", build_snapshot(document, connected, viewer, entry.permissions_v2, now_ms)},
                                   {"type", "snapshot"}});
        }
        send_to_connection(entry, OutboundMessage{text, MessageKind::snapshot});
    }
}

void broadcast_snapshots(ServerState& state) {
    push_snapshots(state.store.document, state.live_connections, state.clock->unix_millis_signed());
    // Published after push_snapshots has pruned closed connections, so this count can be lower
    // than the onlineCount just sent.
    broadcast_voice_state(voice_scope(state));
    // Every change of the live connections is followed by this broadcast (which also drops closed ones): the
    // online count is published here.
    state.summary->publish_online(connected_member_ids(state.live_connections).size());
}

}  // namespace bm
