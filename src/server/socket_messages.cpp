#include "server/socket_messages.hpp"

#include "common/json_skim.hpp"
#include "domain/dispatch.hpp"
#include "domain/document.hpp"
#include "domain/tokens.hpp"
#include "server/app_state.hpp"
#include "server/commit.hpp"
#include "server/history.hpp"
#include "server/snapshot.hpp"
#include "server/socket_voice.hpp"

namespace bm {

namespace {

Json success_reply(const Json& message, CommandType type) {
    Json reply{{"action", command_info(type).name}, {"type", "success"}};
    if (const Json* request_id = find_field(message, "requestId")) reply["requestId"] = *request_id;
    if (type == CommandType::envelope) reply["eventId"] = field_or_null(message, "id");
    return reply;
}

// A renewal the token allows: the new profile and expiry, not yet saved nor taken by the session.
struct Renewal {
    Json profile;
    std::uint64_t expiry = 0;
};

// The token's own checks; they read only the session, which nobody else changes while its message runs.
Result<Renewal> check_renewal(const Json& config, const SocketSession& session, const Json& message,
                              const Clock& clock) {
    const std::string_view token = str_field(message, "token");
    auto verified = verify_session_token(config, token, clock);
    if (!verified) return std::move(verified).error();
    Json& profile = verified->profile;
    const std::uint64_t expiry = verified->expires;
    if (!json_equal(field_or_null(profile, "id"), field_or_null(session.identity, "id")) ||
        !json_equal(field_or_null(profile, "publicKey"), field_or_null(session.identity, "publicKey")) ||
        expiry < session.access_expiry) {
        return Failure("Cannot change identity or shorten access");
    }
    return Renewal{std::move(profile), expiry};
}

// The saved renewal reaches the connection's entry, and the client learns so, before the snapshots go out. It
// owns what it reaches and finds the entry by id: it may run on another request's lock hold.
CommitRequest renewal_request(const SocketSession& session, const Renewal& renewal) {
    CommitRequest request{std::string(str_field(session.identity, "id")), refresh_member_command(renewal.profile),
                          CommitGate::member};
    request.after_save = [id = session.id, renewal](ServerState& saved) {
        auto it = saved.live_connections.find(id);
        if (it == saved.live_connections.end()) return;
        it->second.identity = renewal.profile;
        send_to_connection(it->second,
                           Json{{"expiresAt", saturating_mul(renewal.expiry, 1000)}, {"type", "reauthenticated"}});
    };
    return request;
}

// The connection's own copy follows once the renewal is saved; the connection handles nothing else meanwhile.
void adopt_renewal(SocketSession& session, Renewal renewal) {
    session.identity = std::move(renewal.profile);
    session.access_expiry = renewal.expiry;
}

}  // namespace

Json error_reply(const Json* message, std::string_view sentence) {
    Json reply{{"error", sentence}, {"type", "error"}};
    if (!message || !message->is_object()) return reply;
    if (const Json* request_id = find_field(*message, "requestId");
        request_id && request_id->is_string() && parse_uuid(request_id->get_ref<const std::string&>()).ok()) {
        reply["requestId"] = *request_id;
    }
    if (client_command_type(*message) == CommandType::envelope) {
        reply["eventId"] = field_or_null(*message, "id");
    }
    return reply;
}

namespace {

// The renewal through the commit queue: the gate and membership on a short hold first (their refusals come
// before the token's), the token checked without the lock, and the gate and membership read again when the
// renewal meets the document.
boost::asio::awaitable<Status> reauthenticate_queued(const AppState& app, SocketSession& session, const Json& message,
                                                     const Clock& clock) {
    auto gating = check_early(app, std::string(str_field(session.identity, "id")), RouteRule{CommitGate::member});
    if (Status allowed = co_await std::move(gating); !allowed) co_return allowed;
    Result<Renewal> renewal = check_renewal(*app.config, session, message, clock);
    if (!renewal) co_return std::move(renewal).error();
    QueuedCommit queued{renewal_request(session, *renewal), nullptr};
    Result<CommitOutcome> committed = co_await commit_queued(app, std::move(queued));
    if (!committed) co_return std::move(committed).error();
    adopt_renewal(session, std::move(*renewal));
    co_return success();
}

// "history" reads and changes nothing: the gate and membership, then the page, on one hold of its own.
boost::asio::awaitable<Status> answer_history(const AppState& app, const SocketSession& session, const Json& message) {
    const std::string member_id(str_field(session.identity, "id"));
    auto state = co_await app.state->lock();
    if (Status gate = check_commit_gate(state->store.document(), member_id, CommitGate::member); !gate) co_return gate;
    auto reply = history_reply(state->store.document(), state->store.events_index(), state->store.event_log(),
                               member_id, message);
    if (!reply) co_return std::move(reply).error();
    push_to_connection(state->live_connections, session.id,
                       OutboundMessage{std::make_shared<const std::string>(std::move(*reply))});
    co_return success();
}

// A type no command has is refused here, never queued: in the commit queue it would cost a working copy of the
// document only to be refused by the dispatcher. The answer is the one the commit gives it: the gate on a short
// hold of its own, then the dispatcher's refusal.
boost::asio::awaitable<Status> refuse_unknown(const AppState& app, std::string member_id, const Json& message) {
    auto gating = check_early(app, std::move(member_id), RouteRule{CommitGate::member});  // named: see the g++ 12 note
    if (Status allowed = co_await std::move(gating); !allowed) co_return allowed;
    co_return refuse_unknown_type(message);
}

}  // namespace

Result<Json> read_socket_message(std::string_view text) {
    // All that `refuse_unknown` and `error_reply` read of a message whose type no command has.
    static constexpr std::string_view kRefusalReads[] = {"requestId", "type"};
    Result<Json> skimmed = skim_json(text, kRefusalReads);
    if (!skimmed || client_command_type(*skimmed) == CommandType::unsupported) return skimmed;
    return parse_json(text);
}

boost::asio::awaitable<Status> handle_socket_message(AppState& app, SocketSession& session, const Json& message,
                                                     const Clock& clock) {
    if (clock.unix_seconds() >= session.access_expiry) co_return Failure("Access expired");
    const CommandType type = client_command_type(message);
    const CommandInfo& info = command_info(type);
    const std::string member_id(str_field(session.identity, "id"));
    if (type == CommandType::reauthenticate) co_return co_await reauthenticate_queued(app, session, message, clock);
    if (type == CommandType::history) co_return co_await answer_history(app, session, message);
    if (type == CommandType::unsupported) co_return co_await refuse_unknown(app, member_id, message);
    // A queued command meets the same gate first thing in its batch, under the hold that commits it; a separate
    // hold here would only cost each envelope one more hand-over of the lock. The capability refusal still
    // comes after the gate.
    const bool refused_capability = info.needs_capability && !session.permissions_v2;
    if (info.voice || refused_capability) {
        if (Status gate = co_await check_access_gate(app, member_id); !gate) co_return gate;
    }
    if (info.voice) {
        co_return co_await handle_voice_command(app, session.id, session.identity, message);
    }
    if (refused_capability) co_return Failure("Update Brindlemoor to manage roles and channel permissions.");
    // Every other command waits in the commit queue; its success reply follows what it made visible.
    QueuedCommit queued{CommitRequest{member_id, client_command(message), CommitGate::member,
                                      field_or_null(session.identity, "name"), nullptr},
                        [id = session.id, reply = success_reply(message, type)](ServerState& state,
                                                                               const Result<CommitOutcome>& result) {
                            if (result) push_to_connection(state.live_connections, id, reply);
                        }};
    Result<CommitOutcome> committed = co_await commit_queued(app, std::move(queued));
    if (!committed) co_return std::move(committed).error();
    co_return success();
}

}  // namespace bm
