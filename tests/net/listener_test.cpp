// The listening socket's own queue, without a server accepting from it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "common/json.hpp"
#include "net/http_server.hpp"

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A burst of reconnecting clients must wait in the queue, not be dropped by the kernel (a dropped client retries
// only a second later): many more than 128 connections complete their handshake before any accept.
TEST(ListenQueue, BurstOfConnectionsWaitsForTheAccept) {
    constexpr int kBurst = 300;
    int somaxconn = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (somaxconn < kBurst || files.rlim_cur < 2 * kBurst + 64)
        GTEST_SKIP() << "the system allows too small a queue or too few descriptors";

    const auto host = boost::asio::ip::make_address("127.0.0.1");
    auto listener = bm::open_listener(host, 0);
    ASSERT_TRUE(listener.ok());
    Fd lfd(*listener);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(lfd.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    std::vector<Fd> clients;
    std::vector<pollfd> pending;
    for (int i = 0; i < kBurst; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(c, 0);
        clients.emplace_back(c);
        int r = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
        pending.push_back(pollfd{c, POLLOUT, 0});
    }
    // A handshake the kernel dropped stays pending for its retry; five seconds covers two retries' worth.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_GE(::poll(pending.data(), pending.size(), 100), 0);
        std::erase_if(pending, [](const pollfd& p) { return (p.revents & POLLOUT) != 0; });
    }
    EXPECT_TRUE(pending.empty()) << pending.size() << " connections never completed";

    int accepted = 0;
    for (;;) {
        int a = ::accept4(lfd.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (a < 0) break;  // the listener is non-blocking: the queue is empty
        ::close(a);
        ++accepted;
    }
    EXPECT_EQ(accepted, kBurst);
}

// Operators facing many clients behind one address raise the TLS listener's burst and rate in the configuration.
TEST(ConnectionSettings, TheTlsBurstAndRateComeFromTheConfiguration) {
    struct Case {
        const char* config;
        const char* error;  // empty: applies
        std::size_t burst, rate;
    };
    const Case cases[] = {
        {R"({})", "", 200, 50},
        {R"({"tlsConnectionBurst": 2000, "tlsConnectionRate": 400})", "", 2000, 400},
        {R"({"tlsConnectionRate": 1000000})", "", 200, 1000000},
        {R"({"tlsConnectionBurst": 0})", "Invalid tlsConnectionBurst", 0, 0},
        {R"({"tlsConnectionBurst": -5})", "Invalid tlsConnectionBurst", 0, 0},
        {R"({"tlsConnectionRate": "400"})", "Invalid tlsConnectionRate", 0, 0},
        {R"({"tlsConnectionRate": 1.5})", "Invalid tlsConnectionRate", 0, 0},
        {R"({"tlsConnectionRate": 1000001})", "Invalid tlsConnectionRate", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        bm::TransportLimits limits;
        const auto set = bm::apply_connection_settings(*bm::parse_json(c.config), limits);
        if (*c.error) {
            ASSERT_FALSE(set);
            EXPECT_EQ(set.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(set);
        EXPECT_EQ(limits.connection_burst, c.burst);
        EXPECT_EQ(limits.connection_rate, c.rate);
    }
}

}  // namespace
