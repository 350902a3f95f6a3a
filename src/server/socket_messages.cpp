#include "server/socket_messages.hpp"

#include <algorithm>

#include "access/access.hpp"
#include "domain/document.hpp"
#include "domain/tokens.hpp"
#include "roles/permissions.hpp"
#include "server/app_state.hpp"
#include "server/history.hpp"
#include "server/snapshot.hpp"
#include "server/socket_voice.hpp"
#include "store/community_store.hpp"
#include "voice/commands.hpp"

namespace bm {

namespace {

const Json& document_of(const ServerState& state) { return state.store.document; }

bool is_voice_type(std::string_view type) {
    return type == "voiceJoin" || type == "voiceLeave" || type == "voiceSignal" || type == "voicePrepare";
}

bool is_capability_command(std::string_view type) {
    return std::find(std::begin(CAPABILITY_COMMANDS), std::end(CAPABILITY_COMMANDS), type) !=
           std::end(CAPABILITY_COMMANDS);
}

void fan_out_event(ServerState& state, const Json& event) {
    const Json& document = document_of(state);
    const std::string_view room_id = str_field(event, "roomId");
    const OutboundMessage message{share_text(Json{{"event", event}, {"type", "envelope"}})};
    RoomVisibility rooms(document);
    for (auto& [id, entry] : state.live_connections) {
        const std::string_view member = connection_member_id(entry);
        if (!has_community_access(document, member)) continue;
        if (!rooms.may_view(member, room_id)) continue;
        send_to_connection(entry, message);
    }
}

// The offer goes to the member the dispatcher stored it for: the trimmed "userId".
void push_ownership_offer(ServerState& state, const SocketSession& session, const Json& message) {
    const Json* target = find_field(message, "userId");
    if (!target || !target->is_string()) return;
    const std::string_view to = trim_white_space(target->get_ref<const std::string&>());
    const Json from = field_or_null(session.identity, "name");
    for (auto& [id, entry] : state.live_connections) {
        const Json* entry_id = find_field(entry.identity, "id");
        if (!entry_id || !entry_id->is_string() || entry_id->get_ref<const std::string&>() != to) continue;
        send_to_connection(entry, Json{{"from", from}, {"type", "ownershipOffer"}});
    }
}

Json success_reply(const Json& message, std::string_view type) {
    Json reply{{"action", type}, {"type", "success"}};
    if (const Json* request_id = find_field(message, "requestId")) reply["requestId"] = *request_id;
    if (type == "envelope") reply["eventId"] = field_or_null(message, "id");
    return reply;
}

Status reauthenticate(ServerState& state, const Json& config, SocketSession& session, const Json& message,
                      const Clock& clock) {
    const std::string_view token = str_field(message, "token");
    auto verified = verify_session_token(config, token, clock);
    if (!verified) return std::move(verified).error();
    const Json& profile = verified->profile;
    const std::uint64_t expiry = verified->expires;
    if (!json_equal(field_or_null(profile, "id"), field_or_null(session.identity, "id")) ||
        !json_equal(field_or_null(profile, "publicKey"), field_or_null(session.identity, "publicKey")) ||
        expiry < session.access_expiry) {
        return Failure("Cannot change identity or shorten access");
    }
    const std::string member_id(str_field(session.identity, "id"));
    Status refreshed = refresh_member_profile(state.store, member_id, profile);
    if (!refreshed) return refreshed;

    session.identity = profile;
    session.access_expiry = expiry;
    auto it = state.live_connections.find(session.id);
    if (it != state.live_connections.end()) {
        it->second.identity = profile;
        send_to_connection(it->second,
                           Json{{"expiresAt", saturating_mul(expiry, 1000)}, {"type", "reauthenticated"}});
    }
    broadcast_snapshots(state);
    return success();
}

}  // namespace

Json error_reply(const Json* message, std::string_view sentence) {
    Json reply{{"error", sentence}, {"type", "error"}};
    if (!message || !message->is_object()) return reply;
    if (const Json* request_id = find_field(*message, "requestId");
        request_id && request_id->is_string() && parse_uuid(request_id->get_ref<const std::string&>()).ok()) {
        reply["requestId"] = *request_id;
    }
    if (const Json* type = find_field(*message, "type"); type && type->is_string() && *type == "envelope") {
        reply["eventId"] = field_or_null(*message, "id");
    }
    return reply;
}

Status handle_command_locked(ServerState& state, const Json& config, SocketSession& session, const Json& message,
                             const Clock& clock) {
    const std::string member_id(str_field(session.identity, "id"));
    const std::string type(str_field(message, "type"));
    if (!has_community_access(document_of(state), member_id)) return Failure("Server password required");
    if (!is_member(document_of(state), member_id)) return Failure("Community membership required");

    if (type == "history") {
        auto reply = history_reply(document_of(state), &state.store.events_index, held_events(state.store),
                                   member_id, message);
        if (!reply) return std::move(reply).error();
        push_to_connection(state.live_connections, session.id,
                           OutboundMessage{std::make_shared<const std::string>(std::move(*reply))});
        return success();
    }
    if (type == "reauthenticate") return reauthenticate(state, config, session, message, clock);

    auto applied = apply_command(state.store, member_id, message);
    if (!applied) return std::move(applied).error();
    if (applied->has_value()) {
        fan_out_event(state, **applied);
    } else {
        broadcast_snapshots(state);
    }
    expire_relay_access(voice_scope(state));
    if (type == "offerOwnership") push_ownership_offer(state, session, message);
    push_to_connection(state.live_connections, session.id, success_reply(message, type));
    return success();
}

boost::asio::awaitable<Status> handle_socket_message(AppState& app, SocketSession& session, const Json& message,
                                                     const Clock& clock) {
    if (clock.unix_seconds() >= session.access_expiry) co_return Failure("Access expired");
    const std::string type(str_field(message, "type"));
    const std::string member_id(str_field(session.identity, "id"));
    {
        auto state = co_await app.state->lock();
        const bool allowed = has_community_access(document_of(*state), member_id);
        state.release();
        if (!allowed) co_return Failure("Server password required");
    }
    if (is_voice_type(type)) {
        co_return co_await handle_voice_command(app, session.id, session.identity, message);
    }
    if (is_capability_command(type) && !session.permissions_v2) {
        co_return Failure("Update Brindlemoor to manage roles and channel permissions.");
    }
    auto state = co_await app.state->lock();
    co_return handle_command_locked(*state, *app.config, session, message, clock);
}

}  // namespace bm
