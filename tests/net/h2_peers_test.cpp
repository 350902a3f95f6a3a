// What HTTP/2 connections keep for their peers: the write buffer once idle, and the bytes owed to a peer that
// takes none of them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "h2_harness.hpp"
#include "net/internal/h2_session.hpp"

namespace bm {
namespace {

using h2test::eventually;
using h2test::RawClient;

// GET /body/N: N bytes from memory.
boost::asio::awaitable<HttpResponse> handle(HttpRequest& req) {
    HttpResponse r;
    r.status = 200;
    r.body.assign(std::stoul(std::string(req.path().substr(std::string_view("/body/").size()))), 'b');
    co_return r;
}

class Http2Peers : public h2test::ServerOnLoopback {
protected:
    void SetUp() override { start(handle, TransportLimits{}); }
};

TEST_F(Http2Peers, AnIdleConnectionGivesBackItsWriteBuffer) {
    // Large windows and a small receive buffer: the server gathers its largest writes, and one waits for the
    // client, holding its buffer.
    constexpr std::size_t kBody = 2 * 1024 * 1024;
    const std::string path = "/body/" + std::to_string(kBody);
    const std::size_t before = net::h2::write_buffers_ForTest();
    RawClient client(port_, {{4, 4u << 20}}, 4096);
    client.window_update(0, 4u << 20);
    client.get(1, path);
    ASSERT_TRUE(eventually([&] { return net::h2::write_buffers_ForTest() >= before + 64 * 1024; }));
    EXPECT_EQ(client.take_body(1), kBody);
    // Sent whole, the connection waits for its next request with no more than a small buffer, and serves again.
    EXPECT_TRUE(eventually([&] { return net::h2::write_buffers_ForTest() <= before + 16 * 1024; }));
    client.window_update(0, 4u << 20);
    client.get(3, path);
    EXPECT_EQ(client.take_body(3), kBody);
    EXPECT_TRUE(eventually([&] { return net::h2::write_buffers_ForTest() <= before + 16 * 1024; }));
}

// A short paused write's time, so that a peer taking nothing is cut within the test.
class Http2PausedPeers : public h2test::ServerOnLoopback {
protected:
    static constexpr auto kPaused = std::chrono::milliseconds(500);
    void SetUp() override {
        TransportLimits l;
        l.h2_paused_write_timeout = kPaused;
        start(handle, l);
    }
};

TEST_F(Http2PausedPeers, APeerThatTakesNothingIsCutWhereverItsBytesWait) {
    struct Case {
        const char* name;
        int receive_buffer;
        std::size_t body;
        std::optional<std::chrono::milliseconds> pace;  // between frames taken; none: never reads
    };
    const Case cases[] = {
        // The kernel's buffers hide these: the server's writes all went out at once.
        {"never reads, its bytes wait in the server's socket", 4096, 256 * 1024, std::nullopt},
        {"never reads, its bytes wait behind the connection window", 1 << 20, 256 * 1024, std::nullopt},
        // Kept: each takes something well within the time.
        {"takes its bytes slowly", 4096, 128 * 1024, std::chrono::milliseconds(100)},
        {"takes its answer, then has nothing owed", 0, 1000, std::chrono::milliseconds(0)},
    };
    for (const auto& c : cases) {
        RawClient client(port_, {}, c.receive_buffer);
        client.get(1, "/body/" + std::to_string(c.body));
        ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; })) << c.name;
        if (!c.pace) {
            // Closed long before the idle time (GOAWAY ENHANCE_YOUR_CALM, which a client acknowledging the
            // server's settings only now may lose to the closed socket's reset).
            EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; })) << c.name;
            continue;
        }
        EXPECT_EQ(client.take_body(1, *c.pace), c.body) << c.name;
        std::this_thread::sleep_for(3 * kPaused);
        EXPECT_EQ(server_->open_connections(), 1u) << c.name;
        client.get(3, "/body/10");
        EXPECT_EQ(client.take_body(3), 10u) << c.name;
    }
}

}  // namespace
}  // namespace bm
