#pragma once
// The voice messages of a socket connection under the state lock: the lock-taking halves of the voice rules,
// which work on the parts of the state they are handed.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/failure.hpp"
#include "common/json.hpp"
#include "connections/live.hpp"
#include "server/app_state.hpp"

namespace bm {

class IceIssuer;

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

}  // namespace bm
