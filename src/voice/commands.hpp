#pragma once
// The four voice messages of a socket connection, the end of the relay-access task a join starts, and the sweep
// of call places that may no longer exist. The server takes the state lock and hands in the parts (VoiceScope).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "common/json.hpp"
#include "connections/live.hpp"
#include "voice/registry.hpp"

namespace bm {

class IceIssuer;
struct IceSettings;
struct RelayAccess;
struct VoiceScope;

// The reason every swept participant is given.
inline constexpr std::string_view VOICE_ENDED_REASON = "Your access to this call ended. Rejoin if relay access expired.";

// What a join hands to its relay-access task once the lock is released.
struct VoiceJoinStart {
    std::string member_id;
    std::string session_id;
    Json request_id;
    std::shared_ptr<const IceIssuer> issuer;
};

// The check of "voicePrepare", "voiceJoin", "voiceLeave" and "voiceSignal" that needs no state: the session id.
Status check_voice_session(const Json& message);

// The rest of such a message, with the state lock held. Gives success, a join whose relay access the caller
// obtains after releasing the lock, or the sentence for the error reply.
Result<std::optional<VoiceJoinStart>> apply_voice_command(const VoiceScope& scope, const IceSettings& ice,
                                                          const ConnectionId& connection, const Json& identity,
                                                          const Json& message);

// With the state lock held again after the issuer answered: grants the participant (when it is still the same,
// ungranted call place) and broadcasts, or removes it and sends the relay error.
void finish_relay_access(const VoiceScope& scope, const ConnectionId& connection, std::string_view session_id,
                         Json request_id, Result<RelayAccess> access);

// Ends every call place whose connection is gone, whose member may no longer join its room, or whose relay
// access has run out: each still-connected one is sent "voiceEnded", then the voice state is broadcast once.
// The caller holds the state lock.
void expire_relay_access(const VoiceScope& scope);

// The granted participant of another connection in `room_id` that the signal names by "targetId" and
// "targetSessionId"; null when there is none.
const VoiceParticipant* find_signal_target(const VoiceRegistry& registry, const ConnectionId& sender,
                                           std::string_view room_id, const Json& message,
                                           ConnectionId* target_connection = nullptr);

}  // namespace bm
