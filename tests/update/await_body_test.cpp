// The outbound client awaited from the runtime, across the runtime's teardown.
#include "update/await_body.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/outbound_http_test_server.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace bm {
namespace {

// The reply of a request can come from the outbound pool while the runtime is being torn down. The teardown must
// end the request and wait for its completion while the I/O context still exists, instead of leaving the
// completion to a thread that may reach the context after it is gone (and instead of waiting out the time-out).
TEST(AwaitOutbound, RuntimeTeardownEndsARequestInFlightBeforeTheContextGoes) {
    test::StubHttpServer server([](const test::SeenRequest& req) {
        test::StubReply r;
        r.chunks = {"late"};
        r.hang_before_head = req.target == "/stall";
        return r;
    });
    ASSERT_EQ(server.bind_errno(), 0);
    std::atomic<int> completions{0};
    std::atomic<bool> resumed{false};
    std::optional<Runtime> runtime(std::in_place, 2, 1);
    auto task = [&]() -> boost::asio::awaitable<void> {
        auto start = [&](std::function<void(Result<OutboundResponse>)> done) {
            OutboundRequest request;
            request.url = server.base_url() + "/stall";
            request.timeout = std::chrono::minutes(10);
            outbound_http().perform_async(std::move(request), OutboundSink{},
                                          [&, done](Result<OutboundResponse> r) {
                                              done(std::move(r));
                                              ++completions;
                                          });
        };
        co_await await_callback<Result<OutboundResponse>>(std::move(start));
        resumed = true;
    };
    boost::asio::co_spawn(runtime->executor(), task(), boost::asio::detached);
    std::thread io([&] { runtime->run(); });
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    runtime->stop();
    io.join();
    runtime.reset();
    EXPECT_EQ(completions.load(), 1);  // delivered before the context went, not left running
    EXPECT_FALSE(resumed.load());      // the stopped runtime ran nothing more

    // The process-wide client still serves the next runtime.
    std::optional<Runtime> next(std::in_place, 1, 1);
    std::optional<Result<std::string>> body;
    auto again = [&]() -> boost::asio::awaitable<void> {
        OutboundRequest request;
        request.url = server.base_url() + "/again";
        body = co_await await_limited_body(outbound_http(), std::move(request), 64);
        next->stop();
    };
    boost::asio::co_spawn(next->executor(), again(), boost::asio::detached);
    next->run();
    ASSERT_TRUE(body.has_value());
    ASSERT_TRUE(body->ok()) << body->error().message;
    EXPECT_EQ(**body, "late");
}

}  // namespace
}  // namespace bm
