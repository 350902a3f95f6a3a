#pragma once
// Voice-state broadcasts and leaving a call; called by the socket server with the state lock held.
#include "connections/live.hpp"

namespace bm {

struct ServerState;

// Sends every granted call participant the state of its call and every admitted member the call presence.
void broadcast_voice_state(ServerState& state);

// Removes a connection's call place and prepare window; broadcasts when a call place was removed.
void leave_call(ServerState& state, const ConnectionId& connection);

}  // namespace bm
