/*
 * Sends each request, by exact path, to one of three handlers. The handlers are held in one
 * immutable Routes that every copy of the returned handler shares.
 */
#include "server/router.hpp"

#include <memory>

namespace bm {

boost::asio::awaitable<HttpResponse> route_request(const Routes& routes, HttpRequest& request) {
    const std::string_view path = request.path();
    const HttpHandler* direct = nullptr;
    if (path == "/health") direct = &routes.community_info;
    else if (path == "/socket") direct = &routes.socket_upgrade;
    if (!direct) co_return co_await routes.api_gateway(request);
    // Only the two direct paths restrict the method; the gateway receives every method.
    if (request.method != "GET" && request.method != "HEAD") co_return empty_response(405);
    co_return co_await (*direct)(request);
}

HttpHandler make_router(Routes routes) {
    auto shared = std::make_shared<const Routes>(std::move(routes));
    return [shared](HttpRequest& request) { return route_request(*shared, request); };
}

}  // namespace bm
