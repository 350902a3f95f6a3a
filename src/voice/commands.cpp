/*
 * Applies the voice messages a connection sends. apply_voice_command checks community access and
 * sweeps stale call places, then handles a leave. Otherwise it requires a UUID room id and the
 * join right before dispatching to join, signal or prepare. A join records an ungranted call place
 * and hands back a VoiceJoinStart. The caller obtains relay access without the lock, then calls
 * finish_relay_access, which grants the place and broadcasts or removes it. Signals and prepares
 * are limited per connection with fixed windows, relay requests per member.
 */
#include "voice/commands.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "access/access.hpp"
#include "common/random.hpp"
#include "ice/ice_servers.hpp"
#include "voice/broadcast.hpp"
#include "voice/internal/signature.hpp"

namespace bm {

namespace {

// The UUID parser's own sentence reaches the client.
Status check_uuid(std::string_view text) {
    auto parsed = parse_uuid(text);
    if (!parsed) return Failure(parsed.error().message);
    return success();
}

// Saturates at UINT32_MAX so a counter hammered long enough cannot wrap to zero and reopen its
// limit.
std::uint32_t bump(std::uint32_t count) { return count == UINT32_MAX ? count : count + 1; }

std::shared_ptr<const IceIssuer> issuer_of(const VoiceRegistry& registry) {
    if (registry.issuer) return registry.issuer;
    // The no-op deleter keeps the shared pointer from ever deleting the process-wide issuer.
    return std::shared_ptr<const IceIssuer>(&default_ice_issuer(), [](const IceIssuer*) {});
}

Result<std::optional<VoiceJoinStart>> voice_join(const VoiceScope& scope, const IceSettings& ice,
                                                 const ConnectionId& connection, const std::string& member_id,
                                                 const Json& message, std::int64_t now) {
    VoiceRegistry& registry = scope.registry;
    const std::string_view room_id = str_field(message, "roomId");
    const std::string_view session_id = str_field(message, "sessionId");
    if (Status s = check_uuid(str_field(message, "requestId")); !s) return std::move(s).error();

    // Repeating a join for the same room and session is answered with a fresh broadcast and no new
    // relay request; any other join from a connection that already has a place is refused.
    if (auto own = registry.participants.find(connection); own != registry.participants.end()) {
        if (own->second.room_id == room_id && own->second.session_id == session_id) {
            broadcast_voice_state(scope);
            return std::optional<VoiceJoinStart>();
        }
        return Failure("Leave your current call first");
    }
    // Ungranted places count here and in the room limit, so a join still waiting for relay access
    // blocks a second one and takes one of the six seats.
    if (user_in_call(registry, member_id)) return Failure("You are already in a call on another connection");
    if (participants_in_room(registry, room_id) >= MAX_CALL_PARTICIPANTS) {
        return Failure("This preview supports up to six people per call");
    }
    // Each join through the TURN key service costs a request to it, so joins are counted per member.
    if (ice.service) {
        // Pruning first frees the slots of windows 60000 ms old or older before the 4096-member
        // cap is tested.
        prune_relay_grants(registry, now);
        auto grant = registry.relay_grants.find(member_id);
        if (grant == registry.relay_grants.end()) {
            if (registry.relay_grants.size() >= MAX_RELAY_GRANT_USERS) {
                return Failure("Voice relay access is temporarily busy");
            }
            // Fixed window from the first join: joins at t=0 through t=59999 are counted together,
            // and the entry only resets when pruned at t=60000 or later.
            grant = registry.relay_grants.emplace(member_id, VoiceRateWindow{now, 0}).first;
        }
        // Tested before the increment, so ten joins pass per window and the eleventh is refused.
        if (grant->second.count >= MAX_RELAY_GRANTS) return Failure("Too many relay access requests");
        grant->second.count = bump(grant->second.count);
    }

    VoiceParticipant participant;
    participant.user_id = member_id;
    participant.room_id = std::string(room_id);
    participant.session_id = std::string(session_id);
    participant.signal_window = VoiceRateWindow{now, 0};
    // Stored ungranted: it appears in no broadcast or participant list until finish_relay_access
    // grants it.
    registry.participants.emplace(connection, std::move(participant));
    return std::optional<VoiceJoinStart>(
        VoiceJoinStart{member_id, std::string(session_id), field_or_null(message, "requestId"), issuer_of(registry)});
}

Status voice_signal(const VoiceScope& scope, const ConnectionId& connection, const std::string& member_id,
                    const Json& identity, const Json& message, std::int64_t now) {
    VoiceRegistry& registry = scope.registry;
    // The signing key in the message must match the sender's identity.
    if (!json_equal(field_or_null(message, "publicKey"), field_or_null(identity, "publicKey"))) {
        return Failure("Voice identity mismatch");
    }
    const std::string_view payload = str_field(message, "payload");
    if (payload.empty() || payload.size() > MAX_SIGNAL_PAYLOAD_BYTES) return Failure("Invalid voice payload");
    // A decoder fault's own sentence is returned; a well-formed signature must still decode to
    // exactly 64 bytes.
    auto signature = voice_internal::decode_signature(str_field(message, "signature"));
    if (!signature) return std::move(signature).error();
    if (signature->size() != SIGNAL_SIGNATURE_BYTES) return Failure("Invalid voice signature");
    if (Status s = check_uuid(str_field(message, "targetSessionId")); !s) return s;

    const std::string_view room_id = str_field(message, "roomId");
    const std::string_view session_id = str_field(message, "sessionId");
    auto own = registry.participants.find(connection);
    // Only a granted place in the same room and session may signal, so a join still awaiting relay
    // access cannot.
    if (own == registry.participants.end() || !own->second.granted || own->second.room_id != room_id ||
        own->second.session_id != session_id) {
        return Failure("Join this call before signaling");
    }
    VoiceRateWindow& window = own->second.signal_window;
    // Inclusive bound: a signal exactly 10000 ms after the window start still counts in it.
    // Refused signals are counted too, before the target lookup. Example: thirty signals pass, the
    // thirty-first inside the window is refused; past the window a new one starts at 1.
    if (window_age(now, window.start) <= SIGNAL_WINDOW_MS) {
        window.count = bump(window.count);
        if (window.count > MAX_SIGNALS) return Failure("Too many call signals");
    } else {
        window = VoiceRateWindow{now, 1};
    }

    ConnectionId target;
    if (!find_signal_target(registry, connection, room_id, message, &target)) {
        return Failure("Call participant has left");
    }
    // The relayed fields are copied from the message as sent, except "senderId", which comes from
    // the sender's identity.
    push_to_connection(scope.live_connections, target,
                       Json{{"type", "voiceSignal"},
                            {"roomId", room_id},
                            {"sessionId", session_id},
                            {"targetId", field_or_null(message, "targetId")},
                            {"targetSessionId", field_or_null(message, "targetSessionId")},
                            {"payload", field_or_null(message, "payload")},
                            {"publicKey", field_or_null(message, "publicKey")},
                            {"signature", field_or_null(message, "signature")},
                            {"senderId", member_id}});
    return success();
}

Status voice_prepare(const VoiceScope& scope, const IceSettings& ice, const ConnectionId& connection,
                     const Json& message, std::int64_t now) {
    if (Status s = check_uuid(str_field(message, "requestId")); !s) return s;
    // No call place is needed; the window is created on the first prepare and kept until
    // leave_call erases it.
    auto [entry, created] = scope.registry.prepare_windows.try_emplace(connection, VoiceRateWindow{now, 0});
    VoiceRateWindow& window = entry->second;
    // Strict bound here, unlike signals: at exactly 10000 ms a new window starts. Example: a first
    // prepare at t=0 creates {0,0}, age 0 gives count 1; the eleventh inside the window is
    // refused.
    if (window_age(now, window.start) < PREPARE_WINDOW_MS) {
        window.count = bump(window.count);
        if (window.count > MAX_PREPARES) return Failure("Too many voice preparation requests");
    } else {
        window = VoiceRateWindow{now, 1};
    }
    // The reply goes back to the asking connection only; "relayAvailable" comes from
    // relay_available on the ICE settings.
    push_to_connection(scope.live_connections, connection,
                       Json{{"type", "voicePrepared"},
                            {"requestId", field_or_null(message, "requestId")},
                            {"roomId", str_field(message, "roomId")},
                            {"sessionId", str_field(message, "sessionId")},
                            {"relayAvailable", relay_available(ice)}});
    return success();
}

}  // namespace

const VoiceParticipant* find_signal_target(const VoiceRegistry& registry, const ConnectionId& sender,
                                           std::string_view room_id, const Json& message,
                                           ConnectionId* target_connection) {
    const std::string_view target_id = str_field(message, "targetId");
    const std::string_view target_session = str_field(message, "targetSessionId");
    for (const auto& [id, participant] : registry.participants) {
        // The sender's own connection is skipped, and the first match in map order is returned;
        // the connection id is written only when asked for.
        if (id == sender || !participant.granted || participant.room_id != room_id) continue;
        if (participant.user_id != target_id || participant.session_id != target_session) continue;
        if (target_connection) *target_connection = id;
        return &participant;
    }
    return nullptr;
}

Status check_voice_session(const Json& message) { return check_uuid(str_field(message, "sessionId")); }

Result<std::optional<VoiceJoinStart>> apply_voice_command(const VoiceScope& scope, const IceSettings& ice,
                                                          const ConnectionId& connection, const Json& identity,
                                                          const Json& message) {
    const std::string type(str_field(message, "type"));
    const std::string member_id(str_field(identity, "id"));
    // The access gate comes before everything, a leave included.
    if (!has_community_access(scope.document, member_id)) return Failure("Server password required");
    const std::int64_t now = scope.clock.unix_millis_signed();
    // Sweeping first means the room count, the one-place-per-member rule and signal targets never
    // see places that should already be gone.
    expire_relay_access(scope);

    if (type == "voiceLeave") {
        auto own = scope.registry.participants.find(connection);
        // A leave for another session id is ignored yet still reported as success.
        if (own != scope.registry.participants.end() && own->second.session_id == str_field(message, "sessionId")) {
            leave_call(scope, connection);
        }
        return std::optional<VoiceJoinStart>();
    }
    const std::string_view room_id = str_field(message, "roomId");
    if (Status s = check_uuid(room_id); !s) return std::move(s).error();
    if (!can_join_call(scope.document, member_id, room_id)) return Failure("Connect permission required");

    if (type == "voiceJoin") return voice_join(scope, ice, connection, member_id, message, now);
    // Any type other than join and signal is handled as a prepare.
    Status done = type == "voiceSignal" ? voice_signal(scope, connection, member_id, identity, message, now)
                                        : voice_prepare(scope, ice, connection, message, now);
    if (!done) return std::move(done).error();
    return std::optional<VoiceJoinStart>();
}

void finish_relay_access(const VoiceScope& scope, const ConnectionId& connection, std::string_view session_id,
                         Json request_id, Result<RelayAccess> access) {
    // The sweep runs first, so a place that lost its connection or join right while the issuer was
    // answering is already gone and the result is dropped below.
    expire_relay_access(scope);
    auto& participants = scope.registry.participants;
    auto own = participants.find(connection);
    // A result for a call place that is gone, replaced or already served is dropped.
    if (own == participants.end() || own->second.session_id != session_id || own->second.granted) return;

    if (access) {
        own->second.granted = true;
        own->second.ice_servers = std::move(access->ice_servers);
        own->second.ice_expires_at = access->ice_expires_at;
        broadcast_voice_state(scope);
        return;
    }
    // No broadcast: an ungranted place was in no voice state or presence list, so removing it
    // changes none.
    participants.erase(own);
    push_to_connection(scope.live_connections, connection,
                       Json{{"type", "error"},
                            {"requestId", std::move(request_id)},
                            {"error", RELAY_FAILURE_SENTENCE}});
}

void expire_relay_access(const VoiceScope& scope) {
    VoiceRegistry& registry = scope.registry;
    if (registry.participants.empty()) return;
    const std::int64_t now = scope.clock.unix_millis_signed();
    // Ids are collected first because extracting while iterating the map would invalidate the
    // loop's iterator.
    std::vector<ConnectionId> swept;
    for (const auto& [id, participant] : registry.participants) {
        const bool gone = !scope.live_connections.contains(id);
        if (gone || !can_join_call(scope.document, participant.user_id, participant.room_id) ||
            (participant.ice_expires_at && *participant.ice_expires_at <= now)) {
            swept.push_back(id);
        }
    }
    for (const ConnectionId& id : swept) {
        // Extraction keeps the removed participant alive long enough to read its session id for
        // the notice.
        auto node = registry.participants.extract(id);
        push_to_connection(scope.live_connections, id,
                           Json{{"type", "voiceEnded"},
                                {"sessionId", node.mapped().session_id},
                                {"reason", VOICE_ENDED_REASON}});
    }
    if (!swept.empty()) broadcast_voice_state(scope);
}

}  // namespace bm
