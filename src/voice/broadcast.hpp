#pragma once
// Voice-state broadcasts, the join-right test and leaving a call; called with the state lock held.
//
// The voice rules work on the parts of the shared state they are given, never on the state itself: the server
// takes the lock and hands them in.
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "connections/live.hpp"
#include "voice/registry.hpp"

namespace bm {

// The parts of the locked shared state that the voice rules read and change, and its clock.
struct VoiceScope {
    const Json& document;
    LiveConnections& live_connections;
    VoiceRegistry& registry;
    const Clock& clock;
};

// Sends every granted call participant with a live connection the state of its own call ("voiceState"), then
// every connection whose member passes the access gate the call presence ("voicePresence").
void broadcast_voice_state(const VoiceScope& scope);

// Removes a connection's prepare window and call place; broadcasts when a call place was removed.
void leave_call(const VoiceScope& scope, const ConnectionId& connection);

// May the member join the call room: access gate, a room of type "call" with that id, "connect" in it.
bool can_join_call(const Json& document, std::string_view member_id, std::string_view room_id);

// The granted participants of one room as [{"userId", "sessionId"}], in table order.
Json call_participants(const VoiceRegistry& registry, std::string_view room_id);

}  // namespace bm
