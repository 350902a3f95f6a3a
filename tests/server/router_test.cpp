// Which handler answers which request.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/router.hpp"

namespace bm {
namespace {

namespace asio = boost::asio;

HttpHandler tagged(std::string tag, std::vector<std::string>& calls) {
    return [tag, &calls](HttpRequest&) -> asio::awaitable<HttpResponse> {
        calls.push_back(tag);
        HttpResponse r;
        r.body = tag;
        co_return r;
    };
}

TEST(Router, SendsEachRequestWhereItBelongs) {
    struct Case {
        std::string method, target;
        std::string handler;  // "" for the router's own 405
    };
    const Case cases[] = {
        {"GET", "/health", "health"},
        {"HEAD", "/health", "health"},
        {"GET", "/health?x=1", "health"},
        {"GET", "/socket", "socket"},
        {"HEAD", "/socket", "socket"},
        {"GET", "/socket?token=a", "socket"},
        {"PUT", "/health", ""},
        {"POST", "/health", ""},
        {"OPTIONS", "/health", ""},
        {"DELETE", "/socket", ""},
        {"get", "/health", ""},  // methods are case-sensitive
        {"GET", "/health/", "gateway"},
        {"GET", "/socket/", "gateway"},
        {"GET", "/Health", "gateway"},
        {"GET", "/", "gateway"},
        {"OPTIONS", "/files", "gateway"},
        {"POST", "/membership/leave", "gateway"},
        {"GET", "/healthz", "gateway"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> calls;
        Routes routes{tagged("health", calls), tagged("socket", calls), tagged("gateway", calls)};
        HttpRequest req;
        req.method = c.method;
        req.target = c.target;
        req.body = std::make_shared<BufferedBody>("body");
        asio::io_context io;
        auto f = asio::co_spawn(io, route_request(routes, req), asio::use_future);
        io.run();
        HttpResponse res = f.get();
        if (c.handler.empty()) {
            EXPECT_TRUE(calls.empty()) << c.method << " " << c.target;
            EXPECT_EQ(res.status, 405) << c.method << " " << c.target;
            EXPECT_TRUE(res.body.empty());
            EXPECT_TRUE(res.headers.empty());
        } else {
            EXPECT_EQ(calls, std::vector<std::string>{c.handler}) << c.method << " " << c.target;
        }
    }
}

}  // namespace
}  // namespace bm
