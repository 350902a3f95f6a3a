#pragma once
// Stand-in for the /socket handshake until the socket server is wired in: every handshake is refused.
#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/http_types.hpp"

namespace bm {

boost::asio::awaitable<HttpResponse> socket_upgrade_unavailable(AppState app, HttpRequest& request);

}  // namespace bm
