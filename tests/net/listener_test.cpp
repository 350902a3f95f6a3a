// The listening socket's own queue, the accept loop, the connection settings.
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "common/json.hpp"
#include "net/http_server.hpp"
#include "net/internal/accept_loop.hpp"
#include "net/tls_config.hpp"
#include "tls_files.hpp"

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

int queue_size() {
    int somaxconn = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    return std::min<int>(somaxconn, static_cast<int>(files.rlim_cur) / 2);
}

// A listening socket by the server's rules on `host`, on a port of the system's choice (fd -1 when it fails); the
// caller hands the descriptor on.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
};
Listener listen_on(const boost::asio::ip::address& host) {
    auto fd = bm::open_listener(host, 0);
    if (!fd.ok()) return {};
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    return {*fd, ntohs(addr.sin_port)};
}

// Connections waiting in a listening socket's queue.
int queued(int listener) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return static_cast<int>(info.tcpi_unacked);
}

// A blocking TCP client from `source` (a loopback address), connected to 127.0.0.1:`port`; reads and writes give
// up after 20 s.
Fd connect_from(const char* source, std::uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const timeval limit{20, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return s;
}

// Connections that one address opens and resets at once, queued many accept batches deep before the server looks,
// then a TLS client from another address: its handshake completes and its request is answered, though no newer
// connection comes to announce the rest of the queue. The listener's context is run by two threads, so the
// handshake's waits may resume on either.
TEST(AcceptLoop, AHandshakeQueuedBehindAResetFloodIsServed) {
    constexpr int kResets = 1000;
    if (queue_size() < kResets + 8) GTEST_SKIP() << "the system allows too small a queue or too few descriptors";
    namespace asio = boost::asio;
    bm::test::ScratchDir dir;
    bm::test::Pkey key = bm::test::ec_key();
    const auto cert = dir.write("cert.pem", bm::test::cert_pem(bm::test::make_cert(key.get(), "localhost").get()));
    auto config = bm::load_tls_config(cert, dir.write("key.pem", bm::test::pkcs8_pem(key.get())));
    ASSERT_TRUE(config.ok());
    const auto host = asio::ip::make_address("127.0.0.1");
    const Listener listener = listen_on(host);
    ASSERT_GE(listener.fd, 0);
    const std::uint16_t port = listener.port;

    // Past its first connection the flooding address is refused as soon as each is accepted.
    bm::TransportLimits limits;
    limits.connection_burst = 1;
    asio::io_context io;
    std::atomic<int> answered{0};
    bm::HttpServer server(io, [&](bm::HttpRequest&) -> asio::awaitable<bm::HttpResponse> {
        ++answered;
        co_return bm::HttpResponse{};
    }, *config, limits);
    ASSERT_TRUE(server.adopt(listener.fd, host).ok());

    for (int i = 0; i < kResets; ++i) {
        Fd s = connect_from("127.0.0.2", port);
        ASSERT_EQ(::send(s.fd, "\x16", 1, 0), 1);
        const ::linger reset{1, 0};
        ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    auto client = std::make_unique<Fd>(connect_from("127.0.0.3", port));
    // Every connection in the queue before the server first looks, so that one readiness announces them all.
    for (int i = 0; i < 500 && queued(listener.fd) < kResets + 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(queued(listener.fd), kResets + 1);

    bool stopped = false;
    asio::co_spawn(server.executor(), server.run(), [&](std::exception_ptr) { stopped = true; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client->fd);
    const int shaken = SSL_connect(ssl);
    EXPECT_EQ(shaken, 1) << "TLS error " << SSL_get_error(ssl, shaken) << ", errno " << errno;
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
    char head[64];
    const int got = SSL_read(ssl, head, sizeof head);
    EXPECT_EQ(std::string(head, static_cast<std::size_t>(std::max(got, 0))).substr(0, 13), "HTTP/1.1 200 ");
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    client.reset();

    server.request_stop(std::chrono::milliseconds(2000));
    for (auto& t : threads) t.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(answered, 1);
}

// Out of descriptors, accepting pauses, then takes the connection still waiting, though no newer one comes to
// announce it.
TEST(AcceptLoop, OutOfDescriptorsPausesThenTakesTheWaitingConnection) {
    namespace asio = boost::asio;
    const Listener listener = listen_on(boost::asio::ip::make_address("127.0.0.1"));
    ASSERT_GE(listener.fd, 0);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(asio::make_strand(io));
    acceptor.assign(asio::ip::tcp::v4(), listener.fd);
    Fd client = connect_from("127.0.0.3", listener.port);
    int taken = 0;
    bm::net::AcceptRules rules{[&](int fd, const asio::ip::tcp::endpoint&) {
                                   ::close(fd);
                                   ++taken;
                                   return true;
                               },
                               [&] { return taken > 0; }, std::chrono::milliseconds(50)};
    asio::co_spawn(acceptor.get_executor(), bm::net::accept_until_stopped(acceptor, rules), asio::detached);

    // Every descriptor number below the lowest free one is in use: with the limit there, none can be had.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const int lowest_free = ::dup(listener.fd);
    ::close(lowest_free);
    rlimit none = files;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    io.run_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_EQ(taken, 0);
    for (int i = 0; i < 200 && taken == 0; ++i) io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(taken, 1);
    acceptor.close();
    io.run_for(std::chrono::milliseconds(100));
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
