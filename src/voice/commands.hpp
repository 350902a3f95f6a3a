#pragma once
// The four voice messages of a socket connection and the sweep of expired relay access.
#include <boost/asio/awaitable.hpp>

#include "common/failure.hpp"
#include "common/json.hpp"
#include "connections/live.hpp"

namespace bm {

struct AppState;
struct ServerState;

// Handles "voicePrepare", "voiceJoin", "voiceLeave" and "voiceSignal" of one connection. Takes the state lock
// itself and leaves it released. Gives success or the sentence for the error reply.
boost::asio::awaitable<Status> handle_voice_command(AppState& app, const ConnectionId& connection,
                                                    const Json& identity, const Json& message);

// Ends every call place whose connection is gone, whose member may no longer join, or whose relay access has
// run out. The caller holds the state lock.
void expire_relay_access(ServerState& state);

}  // namespace bm
