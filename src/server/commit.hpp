#pragma once
// The one commit of every community change, whoever asks for it (a socket message, an HTTP route, the file and
// image handlers, the admission of a connection): with the state lock held, the gate, the command and its one
// save (`apply_command`), then what the command's kind makes visible (the event fan-out or the snapshot
// broadcast) and the follow-ups (closing a leaving member's connections, the relay-access sweep, the ownership
// offer). Nothing is visible before the save that holds it; a refused command or a failed save changes nothing
// and makes nothing visible.
//
// The two halves are separate so that a caller may save several commands before it makes them visible: the
// request and the outcome are values that can be kept and replayed in order.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/failure.hpp"
#include "common/json.hpp"
#include "domain/command.hpp"

namespace bm {

struct AppState;
struct ServerState;

enum class CommitGate {
    none,    // the route checked what it needs under the same lock hold, or needs nothing
    member,  // the actor must pass the access gate and be a member (the socket's commands)
};

struct CommitRequest {
    std::string actor;  // the member id the command acts for
    Command command;
    CommitGate gate = CommitGate::none;
    Json actor_name;  // the sender's profile name, shown in an ownership offer
    // The route's own step between the save and what becomes visible (registering an admitted connection,
    // removing image files nothing refers to any more); it sees the saved document.
    std::function<void(ServerState&)> after_save;
};

struct CommitOutcome {
    std::optional<Json> event;  // the envelope event (new or repeated) of an "envelope"
};

// The access gate on its own short lock hold, before a request goes on to work that does not need the lock
// (a token check, a voice message, a route). Whatever follows re-checks what it needs under its own hold.
boost::asio::awaitable<Status> check_access_gate(const AppState& app, std::string_view member_id);

// The gate alone, for the socket's requests that read under the same rule without changing anything.
Status check_commit_gate(const ServerState& state, std::string_view actor, CommitGate gate);

// Gate, apply and save: on success the document in memory is the saved one, and nothing is visible yet.
Result<CommitOutcome> save_command(ServerState& state, const CommitRequest& request);

// The follow-ups of a saved command, in the order its kind asks for. Never fails and never waits.
void publish_command(ServerState& state, const CommitRequest& request, const CommitOutcome& outcome);

// Both, with the state lock held by the caller.
Result<CommitOutcome> commit(ServerState& state, const CommitRequest& request);

}  // namespace bm
