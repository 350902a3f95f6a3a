#include "server/commit.hpp"

#include "access/access.hpp"
#include "domain/document.hpp"
#include "roles/visibility.hpp"
#include "server/app_state.hpp"
#include "server/snapshot.hpp"
#include "store/community_store.hpp"
#include "voice/broadcast.hpp"
#include "voice/commands.hpp"

namespace bm {

namespace {

void fan_out_event(ServerState& state, const Json& event) {
    const Json& document = state.store.document;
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
void push_ownership_offer(ServerState& state, const CommitRequest& request) {
    const Json* target = find_field(request.command.body, "userId");
    if (!target || !target->is_string()) return;
    const std::string_view to = trim_white_space(target->get_ref<const std::string&>());
    for (auto& [id, entry] : state.live_connections) {
        if (connection_member_id(entry) != to) continue;
        send_to_connection(entry, Json{{"from", request.actor_name}, {"type", "ownershipOffer"}});
    }
}

// A member who left loses their connections and call places at once, before the others see the new snapshot.
void drop_connections_of(ServerState& state, std::string_view member_id) {
    for (const ConnectionId& id : connections_of_member(state.live_connections, member_id)) {
        state.live_connections.erase(id);
        leave_call(voice_scope(state), id);
    }
}

void make_visible(ServerState& state, Visibility visibility, const CommitOutcome& outcome) {
    switch (visibility) {
        case Visibility::event:
            if (outcome.event) fan_out_event(state, *outcome.event);
            break;
        case Visibility::snapshots:
            broadcast_snapshots(state);
            break;
        case Visibility::none:
            break;
    }
}

}  // namespace

boost::asio::awaitable<Status> check_access_gate(const AppState& app, std::string_view member_id) {
    auto state = co_await app.state->lock();
    const bool allowed = has_community_access(state->store.document, member_id);
    state.release();
    if (!allowed) co_return Failure("Server password required");
    co_return success();
}

Status check_commit_gate(const ServerState& state, std::string_view actor, CommitGate gate) {
    if (gate == CommitGate::none) return success();
    if (!has_community_access(state.store.document, actor)) return Failure("Server password required");
    if (!is_member(state.store.document, actor)) return Failure("Community membership required");
    return success();
}

Result<CommitOutcome> save_command(ServerState& state, const CommitRequest& request) {
    if (Status gate = check_commit_gate(state, request.actor, request.gate); !gate) return std::move(gate).error();
    auto applied = apply_command(state.store, request.actor, request.command);
    if (!applied) return std::move(applied).error();
    return CommitOutcome{std::move(*applied)};
}

void publish_command(ServerState& state, const CommitRequest& request, const CommitOutcome& outcome) {
    const CommandType type = request.command.type;
    const CommandInfo& info = request.command.info();
    if (request.after_save) request.after_save(state);
    if (type == CommandType::leave) drop_connections_of(state, request.actor);
    // A password change ends the call places of members it locked out before anybody sees the new snapshots,
    // so no snapshot still shows them in a call; every other command sweeps after it became visible.
    const bool sweep_first = type == CommandType::changePassword;
    if (info.relay_sweep && sweep_first) expire_relay_access(voice_scope(state));
    make_visible(state, info.visibility, outcome);
    if (info.relay_sweep && !sweep_first) expire_relay_access(voice_scope(state));
    if (type == CommandType::offerOwnership) push_ownership_offer(state, request);
}

Result<CommitOutcome> commit(ServerState& state, const CommitRequest& request) {
    Result<CommitOutcome> saved = save_command(state, request);
    if (saved) publish_command(state, request, *saved);
    return saved;
}

}  // namespace bm
