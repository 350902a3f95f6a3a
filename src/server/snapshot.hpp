#pragma once
// Per-viewer snapshots of the community and their broadcast to every admitted connection.
//
// The community reaches clients only as whole snapshots, one per viewer: the rooms the viewer may see, the
// members with presence flags, and a reduced form for clients that did not offer the permissions capability.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "connections/live.hpp"
#include "roles/visibility.hpp"

namespace bm {

struct ServerState;

using ConnectedSet = std::set<std::string, std::less<>>;

constexpr std::size_t LEGACY_ROLE_LIMIT = 50;

// The distinct member ids of every live connection (an identity without a text id counts as the empty text).
ConnectedSet connected_member_ids(const LiveConnections& live);

// The reduced role list for clients without the permissions capability: every role but @everyone, at most
// `limit`, each with its id, name and only its "manageRooms"/"manageRoles" permissions.
Json legacy_role_summaries(std::span<const Json> roles, std::size_t limit = LEGACY_ROLE_LIMIT);

// The body of one viewer's snapshot (the eleven keys). Reads only; `now_ms` is the wall clock in Unix
// milliseconds, against which expired status texts are blanked.
Json build_snapshot(const Json& document, const ConnectedSet& connected, std::string_view viewer_id,
                    bool permissions_v2, std::int64_t now_ms);

// The snapshot part of a broadcast, without the voice-state broadcast that follows it: takes the connected set,
// prunes closed connections, then pushes each remaining viewer that passes the access gate its snapshot. Each
// distinct view is built and serialised once; the text replaces an older snapshot still waiting in a queue.
void push_snapshots(const Json& document, LiveConnections& live, std::int64_t now_ms);

// The whole broadcast; the caller holds the state lock. Never fails and never waits.
void broadcast_snapshots(ServerState& state);

}  // namespace bm
