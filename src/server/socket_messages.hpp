#pragma once
// Handling of one client message of one admitted socket connection. It never touches the socket: replies and
// fan-outs are pushed on outbound queues, and a failure sentence goes back to the connection task, which
// writes the error reply.
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"
#include "connections/live.hpp"

namespace bm {

struct AppState;
struct ServerState;

// What the connection task knows of its own connection; "reauthenticate" replaces identity and expiry.
struct SocketSession {
    ConnectionId id;
    Json identity;                    // the member profile; its "id" is the member id
    std::uint64_t access_expiry = 0;  // Unix seconds
    bool permissions_v2 = false;
};

// The whole handling of one parsed message: expiry, access gate, dispatch. Takes the state lock itself and
// leaves it released. Success, or the sentence for the error reply. `clock` is the shared state's.
boost::asio::awaitable<Status> handle_socket_message(AppState& app, SocketSession& session, const Json& message,
                                                     const Clock& clock);

// A text frame's message as `handle_socket_message` and `error_reply` read it; a failure when it is not JSON. A
// message whose type no command has is only checked, never built: its refusal reads nothing but its `type` and
// `requestId`, so an object of those two stands in for it.
Result<Json> read_socket_message(std::string_view text);

// The "error" reply for a failed message: `requestId` echoed when it is a UUID text, `eventId` for envelopes.
// `message` is null when the frame was not JSON.
Json error_reply(const Json* message, std::string_view sentence);

}  // namespace bm
