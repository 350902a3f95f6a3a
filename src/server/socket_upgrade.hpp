#pragma once
// The handler of GET and HEAD /socket: the handshake's checks (server/socket_handshake.hpp), the access gate and
// the admission limits, then the hand-off to the connection task.
#include <boost/asio/awaitable.hpp>

#include "net/http_types.hpp"

namespace bm {

struct AppState;

boost::asio::awaitable<HttpResponse> socket_upgrade(AppState app, HttpRequest& request);

}  // namespace bm
