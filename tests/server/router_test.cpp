// Which handler answers which request.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/router.hpp"

namespace bm {
namespace {

namespace asio = boost::asio;

// Each handler appends its tag to the shared calls vector and answers with the tag as body. calls
// is captured by reference, so it must outlive the io_context run that invokes the handler.
HttpHandler tagged(std::string tag, std::vector<std::string>& calls) {
    return [tag, &calls](HttpRequest&) -> asio::awaitable<HttpResponse> {
        calls.push_back(tag);
        HttpResponse r;
        r.body = tag;
        co_return r;
    };
}

// Only the exact paths /health and /socket with GET or HEAD reach their own handlers, whatever the
// query. Other methods on those two paths get a bare 405 from the router. Every other path goes to
// the gateway, POST and OPTIONS included.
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
        // Absolute-form targets route by their path like the origin form.
        {"GET", "http://127.0.0.1:8788/health", "health"},
        {"HEAD", "https://[::1]:8788/health?x=1", "health"},
        {"GET", "http://127.0.0.1:8788/socket", "socket"},
        {"PUT", "http://127.0.0.1:8788/health", ""},
        {"GET", "http://127.0.0.1:8788/health/", "gateway"},
        {"GET", "http://127.0.0.1:8788", "gateway"},
        {"GET", "health", "gateway"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> calls;
        // Fresh handlers and a fresh calls vector for each case keep one case's calls out of the
        // next case's check.
        Routes routes{tagged("health", calls), tagged("socket", calls), tagged("gateway", calls)};
        HttpRequest req;
        req.method = c.method;
        req.target = c.target;
        req.body = std::make_shared<BufferedBody>("body");
        asio::io_context io;
        // use_future lets the test wait synchronously: run() returns once the coroutine has
        // finished, and get() yields the response or rethrows the coroutine's exception.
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

// The query is everything after the first '?', later ones included. An absolute-form target loses
// its scheme and authority, user part too, and one without a path reads as "/". "*" and targets
// whose scheme is empty or starts with a digit are kept whole.
TEST(RequestTarget, PathAndQueryOfEachTargetForm) {
    struct Case {
        std::string target, path, query;
    };
    const Case cases[] = {
        {"/files/a%20b?x=1&y=%2F", "/files/a%20b", "x=1&y=%2F"},
        {"/health", "/health", ""},
        {"/?", "/", ""},
        {"http://127.0.0.1:8788/files/x?y=1", "/files/x", "y=1"},
        {"https://user@host/a?b?c", "/a", "b?c"},
        {"http://host", "/", ""},
        {"http://host?q=1", "/", "q=1"},
        {"*", "*", ""},
        {"1http://host/x", "1http://host/x", ""},  // no scheme: kept as received
        {"://host/x", "://host/x", ""},
    };
    for (const Case& c : cases) {
        HttpRequest req;
        req.target = c.target;
        EXPECT_EQ(req.path(), c.path) << c.target;
        EXPECT_EQ(req.query(), c.query) << c.target;
    }
}

}  // namespace
}  // namespace bm
