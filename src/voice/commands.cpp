#include "voice/commands.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "access/access.hpp"
#include "common/random.hpp"
#include "ice/ice_servers.hpp"
#include "server/app_state.hpp"
#include "voice/broadcast.hpp"
#include "voice/internal/signature.hpp"

namespace bm {

namespace {

// What a join hands to its relay-access task once the lock is released.
struct JoinStart {
    std::string member_id;
    std::string session_id;
    Json request_id;
    std::shared_ptr<const IceIssuer> issuer;
};

const Json& value_or_null(const Json& object, std::string_view key) {
    static const Json null_value;
    const Json* found = find_field(object, key);
    return found ? *found : null_value;
}

// The UUID parser's own sentence reaches the client.
Status check_uuid(std::string_view text) {
    auto parsed = parse_uuid(text);
    if (!parsed) return Failure(parsed.error().message);
    return success();
}

std::uint32_t bump(std::uint32_t count) { return count == UINT32_MAX ? count : count + 1; }

std::shared_ptr<const IceIssuer> issuer_of(const VoiceRegistry& registry) {
    if (registry.issuer) return registry.issuer;
    return std::shared_ptr<const IceIssuer>(&default_ice_issuer(), [](const IceIssuer*) {});
}

void push_to(ServerState& state, const ConnectionId& connection, Json message) {
    auto live = state.live_connections.find(connection);
    if (live != state.live_connections.end()) send_to_connection(live->second, std::move(message));
}

Result<std::optional<JoinStart>> voice_join(ServerState& state, const IceSettings& ice, const ConnectionId& connection,
                                            const std::string& member_id, const Json& message, std::int64_t now) {
    VoiceRegistry& registry = state.voice_registry;
    const std::string_view room_id = str_field(message, "roomId");
    const std::string_view session_id = str_field(message, "sessionId");
    if (Status s = check_uuid(str_field(message, "requestId")); !s) return std::move(s).error();

    if (auto own = registry.participants.find(connection); own != registry.participants.end()) {
        if (own->second.room_id == room_id && own->second.session_id == session_id) {
            broadcast_voice_state(state);
            return std::optional<JoinStart>();
        }
        return Failure("Leave your current call first");
    }
    if (user_in_call(registry, member_id)) return Failure("You are already in a call on another connection");
    if (participants_in_room(registry, room_id) >= MAX_CALL_PARTICIPANTS) {
        return Failure("This preview supports up to six people per call");
    }
    // Each join through the TURN key service costs a request to it, so joins are counted per member.
    if (ice.service) {
        prune_relay_grants(registry, now);
        auto grant = registry.relay_grants.find(member_id);
        if (grant == registry.relay_grants.end()) {
            if (registry.relay_grants.size() >= MAX_RELAY_GRANT_USERS) {
                return Failure("Voice relay access is temporarily busy");
            }
            grant = registry.relay_grants.emplace(member_id, VoiceRateWindow{now, 0}).first;
        }
        if (grant->second.count >= MAX_RELAY_GRANTS) return Failure("Too many relay access requests");
        grant->second.count = bump(grant->second.count);
    }

    VoiceParticipant participant;
    participant.user_id = member_id;
    participant.room_id = std::string(room_id);
    participant.session_id = std::string(session_id);
    participant.signal_window = VoiceRateWindow{now, 0};
    registry.participants.emplace(connection, std::move(participant));
    return std::optional<JoinStart>(
        JoinStart{member_id, std::string(session_id), value_or_null(message, "requestId"), issuer_of(registry)});
}

Status voice_signal(ServerState& state, const ConnectionId& connection, const std::string& member_id,
                    const Json& identity, const Json& message, std::int64_t now) {
    VoiceRegistry& registry = state.voice_registry;
    if (!json_equal(value_or_null(message, "publicKey"), value_or_null(identity, "publicKey"))) {
        return Failure("Voice identity mismatch");
    }
    const std::string_view payload = str_field(message, "payload");
    if (payload.empty() || payload.size() > MAX_SIGNAL_PAYLOAD_BYTES) return Failure("Invalid voice payload");
    auto signature = voice_internal::decode_signature(str_field(message, "signature"));
    if (!signature) return std::move(signature).error();
    if (signature->size() != SIGNAL_SIGNATURE_BYTES) return Failure("Invalid voice signature");
    if (Status s = check_uuid(str_field(message, "targetSessionId")); !s) return s;

    const std::string_view room_id = str_field(message, "roomId");
    const std::string_view session_id = str_field(message, "sessionId");
    auto own = registry.participants.find(connection);
    if (own == registry.participants.end() || !own->second.granted || own->second.room_id != room_id ||
        own->second.session_id != session_id) {
        return Failure("Join this call before signaling");
    }
    VoiceRateWindow& window = own->second.signal_window;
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
    push_to(state, target,
            Json{{"type", "voiceSignal"},
                 {"roomId", room_id},
                 {"sessionId", session_id},
                 {"targetId", value_or_null(message, "targetId")},
                 {"targetSessionId", value_or_null(message, "targetSessionId")},
                 {"payload", value_or_null(message, "payload")},
                 {"publicKey", value_or_null(message, "publicKey")},
                 {"signature", value_or_null(message, "signature")},
                 {"senderId", member_id}});
    return success();
}

Status voice_prepare(ServerState& state, const IceSettings& ice, const ConnectionId& connection, const Json& message,
                     std::int64_t now) {
    if (Status s = check_uuid(str_field(message, "requestId")); !s) return s;
    auto [entry, created] = state.voice_registry.prepare_windows.try_emplace(connection, VoiceRateWindow{now, 0});
    VoiceRateWindow& window = entry->second;
    if (window_age(now, window.start) < PREPARE_WINDOW_MS) {
        window.count = bump(window.count);
        if (window.count > MAX_PREPARES) return Failure("Too many voice preparation requests");
    } else {
        window = VoiceRateWindow{now, 1};
    }
    push_to(state, connection,
            Json{{"type", "voicePrepared"},
                 {"requestId", value_or_null(message, "requestId")},
                 {"roomId", str_field(message, "roomId")},
                 {"sessionId", str_field(message, "sessionId")},
                 {"relayAvailable", relay_available(ice)}});
    return success();
}

// Common steps 3 to 9, with the state lock held.
Result<std::optional<JoinStart>> handle_locked(ServerState& state, const IceSettings& ice,
                                               const ConnectionId& connection, const Json& identity,
                                               const Json& message, std::string_view type) {
    const std::string member_id(str_field(identity, "id"));
    if (!has_community_access(state.store.document, member_id)) return Failure("Server password required");
    const std::int64_t now = state.voice_registry.now_ms();
    expire_relay_access(state);

    if (type == "voiceLeave") {
        auto own = state.voice_registry.participants.find(connection);
        if (own != state.voice_registry.participants.end() && own->second.session_id == str_field(message, "sessionId")) {
            leave_call(state, connection);
        }
        return std::optional<JoinStart>();
    }
    const std::string_view room_id = str_field(message, "roomId");
    if (Status s = check_uuid(room_id); !s) return std::move(s).error();
    if (!can_join_call(state, member_id, room_id)) return Failure("Connect permission required");

    if (type == "voiceJoin") return voice_join(state, ice, connection, member_id, message, now);
    Status done = type == "voiceSignal" ? voice_signal(state, connection, member_id, identity, message, now)
                                        : voice_prepare(state, ice, connection, message, now);
    if (!done) return std::move(done).error();
    return std::optional<JoinStart>();
}

}  // namespace

const VoiceParticipant* find_signal_target(const VoiceRegistry& registry, const ConnectionId& sender,
                                           std::string_view room_id, const Json& message,
                                           ConnectionId* target_connection) {
    const std::string_view target_id = str_field(message, "targetId");
    const std::string_view target_session = str_field(message, "targetSessionId");
    for (const auto& [id, participant] : registry.participants) {
        if (id == sender || !participant.granted || participant.room_id != room_id) continue;
        if (participant.user_id != target_id || participant.session_id != target_session) continue;
        if (target_connection) *target_connection = id;
        return &participant;
    }
    return nullptr;
}

boost::asio::awaitable<Status> handle_voice_command(AppState& app, const ConnectionId& connection,
                                                    const Json& identity, const Json& message) {
    const std::string type(str_field(message, "type"));
    if (Status s = check_uuid(str_field(message, "sessionId")); !s) co_return s;

    auto state = co_await app.state->lock();
    auto outcome = handle_locked(*state, *app.ice_settings, connection, identity, message, type);
    state.release();
    if (!outcome) co_return std::move(outcome).error();
    if (auto& join = *outcome) {
        auto executor = co_await boost::asio::this_coro::executor;
        // Only named values go into the task: this compiler mishandles temporaries among a coroutine's arguments.
        AppState task_app = clone_app_state(app);
        auto task = relay_access_task(std::move(task_app), std::move(join->member_id), std::move(join->session_id),
                                      std::move(join->request_id), connection, std::move(join->issuer));
        boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
    }
    co_return success();
}

boost::asio::awaitable<void> relay_access_task(AppState app, std::string member_id, std::string session_id,
                                               Json request_id, ConnectionId connection,
                                               std::shared_ptr<const IceIssuer> issuer) {
    Result<RelayAccess> access = co_await issuer->issue(*app.ice_settings, member_id, session_id);

    auto state = co_await app.state->lock();
    expire_relay_access(*state);
    auto& participants = state->voice_registry.participants;
    auto own = participants.find(connection);
    // A result for a call place that is gone, replaced or already served is dropped.
    if (own == participants.end() || own->second.session_id != session_id || own->second.granted) co_return;

    if (access) {
        own->second.granted = true;
        own->second.ice_servers = std::move(access->ice_servers);
        own->second.ice_expires_at = access->ice_expires_at;
        broadcast_voice_state(*state);
        co_return;
    }
    participants.erase(own);
    push_to(*state, connection,
            Json{{"type", "error"}, {"requestId", std::move(request_id)}, {"error", RELAY_FAILURE_SENTENCE}});
}

void expire_relay_access(ServerState& state) {
    VoiceRegistry& registry = state.voice_registry;
    if (registry.participants.empty()) return;
    const std::int64_t now = registry.now_ms();
    std::vector<ConnectionId> swept;
    for (const auto& [id, participant] : registry.participants) {
        const bool gone = !state.live_connections.contains(id);
        if (gone || !can_join_call(state, participant.user_id, participant.room_id) ||
            (participant.ice_expires_at && *participant.ice_expires_at <= now)) {
            swept.push_back(id);
        }
    }
    for (const ConnectionId& id : swept) {
        auto node = registry.participants.extract(id);
        push_to(state, id,
                Json{{"type", "voiceEnded"}, {"sessionId", node.mapped().session_id}, {"reason", VOICE_ENDED_REASON}});
    }
    if (!swept.empty()) broadcast_voice_state(state);
}

}  // namespace bm
