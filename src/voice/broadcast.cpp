// Placeholder until calls exist: with no call places there is nothing to broadcast or leave.
#include "voice/broadcast.hpp"

namespace bm {

void broadcast_voice_state(ServerState&) {}

void leave_call(ServerState&, const ConnectionId&) {}

}  // namespace bm
