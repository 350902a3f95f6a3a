#include "server/socket_upgrade.hpp"

namespace bm {

boost::asio::awaitable<HttpResponse> socket_upgrade_unavailable(AppState, HttpRequest&) {
    HttpResponse r;
    r.status = 400;
    r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    r.body = "Connection header did not include 'upgrade'";
    co_return r;
}

}  // namespace bm
