#pragma once
// The four voice messages of a socket connection, the relay-access task a join starts, and the sweep of call
// places that may no longer exist.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/failure.hpp"
#include "common/json.hpp"
#include "connections/live.hpp"
#include "voice/registry.hpp"

namespace bm {

struct AppState;
struct ServerState;

// The reason every swept participant is given.
inline constexpr std::string_view VOICE_ENDED_REASON = "Your access to this call ended. Rejoin if relay access expired.";

// Handles "voicePrepare", "voiceJoin", "voiceLeave" and "voiceSignal" of one connection. Takes the state lock
// itself and leaves it released; a join starts its relay-access task after releasing it. Gives success or the
// sentence for the error reply.
boost::asio::awaitable<Status> handle_voice_command(AppState& app, const ConnectionId& connection,
                                                    const Json& identity, const Json& message);

// Obtains a joined participant's ICE servers without holding the lock, then grants the participant (when it is
// still the same, ungranted call place) and broadcasts, or removes it and sends the relay error.
boost::asio::awaitable<void> relay_access_task(AppState app, std::string member_id, std::string session_id,
                                               Json request_id, ConnectionId connection,
                                               std::shared_ptr<const IceIssuer> issuer);

// Ends every call place whose connection is gone, whose member may no longer join its room, or whose relay
// access has run out: each still-connected one is sent "voiceEnded", then the voice state is broadcast once.
// The caller holds the state lock.
void expire_relay_access(ServerState& state);

// The granted participant of another connection in `room_id` that the signal names by "targetId" and
// "targetSessionId"; null when there is none.
const VoiceParticipant* find_signal_target(const VoiceRegistry& registry, const ConnectionId& sender,
                                           std::string_view room_id, const Json& message,
                                           ConnectionId* target_connection = nullptr);

}  // namespace bm
