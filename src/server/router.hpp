#pragma once
// The one router of both listening roads: two fixed paths answered directly, everything else to the API
// gateway. Protocol-neutral, so HTTP/1.1 and HTTP/2 share it.
#include <boost/asio/awaitable.hpp>

#include "net/http_types.hpp"

namespace bm {

struct Routes {
    HttpHandler community_info;  // GET and HEAD /health
    HttpHandler socket_upgrade;  // GET and HEAD /socket
    HttpHandler api_gateway;     // every other path, any method
};

// GET or HEAD on /health or /socket goes to its handler; any other method on those two paths is answered here
// with 405 and an empty body; every other path (a trailing slash included) goes to the gateway. The path
// matches exactly; the query plays no part.
boost::asio::awaitable<HttpResponse> route_request(const Routes& routes, HttpRequest& request);

HttpHandler make_router(Routes routes);

}  // namespace bm
