// The /socket handler: the handshake's checks, then the hand-off to the connection task.
#include "server/socket_upgrade.hpp"

#include "connections/limits.hpp"
#include "domain/tokens.hpp"
#include "net/websocket.hpp"
#include "server/commit.hpp"
#include "server/socket_admission.hpp"
#include "server/socket_connection.hpp"
#include "server/socket_handshake.hpp"
#include "store/community_store.hpp"

namespace bm {

boost::asio::awaitable<HttpResponse> socket_upgrade(AppState app, HttpRequest& request) {
    if (auto refused = check_upgrade_request(request)) co_return text_response(refused->status, refused->body);
    // Origin, subprotocol and token failures share one answer: a client never learns which rule failed.
    const auto denied = [] { return text_response(403, "Community access denied"); };
    if (!check_socket_origin(request.header("origin")).ok()) co_return denied();
    auto offered = parse_socket_protocol(request.header("sec-websocket-protocol"));
    if (!offered) co_return denied();
    auto verified = verify_session_token(*app.config, offered->token, *app.clock);
    if (!verified) co_return denied();
    const std::string member_id(str_field(verified->profile, "id"));
    auto checking = check_early(app, member_id, admission_rule());  // named: see the g++ 12 note
    if (Status gate = co_await std::move(checking); !gate) co_return text_response(403, gate.error().message);
    // The admission counters are touched only after the state lock is released.
    auto guard = admit_connection(app.connection_limits, member_id);
    if (!guard) co_return text_response(429, "Connection limit reached. Retry in one minute.");

    auto start = std::make_shared<ConnectionStart>(ConnectionStart{
        app, std::move(verified->profile), verified->expires, offered->permissions_v2, std::move(*guard)});
    HttpResponse response;
    response.status = 101;
    response.upgrade = std::make_shared<WebSocketAccept>();
    response.upgrade->subprotocol = std::string(kSocketProtocol);
    response.upgrade->max_message_bytes = MAX_SOCKET_MESSAGE_BYTES;
    // When the upgrade never completes, this function is dropped unrun and the guard with it.
    response.upgrade->run = [start](std::unique_ptr<WebSocketConnection> socket) {
        return run_connection(std::move(*start), std::move(socket));
    };
    co_return response;
}

}  // namespace bm
