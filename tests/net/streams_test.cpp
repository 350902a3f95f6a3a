// The byte streams under every protocol, plain and TLS: a gathered write goes out in one system call, a write
// the peer does not take is cut by its deadline, and one that makes progress is not; what a TLS write holds.
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "net/internal/transport.hpp"
#include "net/tls_config.hpp"
#include "net/tls_files.hpp"

namespace bm::net {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

void set_buffer(int fd, int option, int bytes) { ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes); }

// The server's TLS context, made once: key generation is the slow part.
std::shared_ptr<asio::ssl::context> server_tls() {
    static std::shared_ptr<asio::ssl::context> ctx = [] {
        test::ScratchDir dir;
        test::Pkey key = test::ec_key();
        const auto cert = dir.write("cert.pem", test::cert_pem(test::make_cert(key.get(), "localhost").get()));
        const auto pem = dir.write("key.pem", test::pkcs8_pem(key.get()));
        auto config = load_tls_config(cert, pem);
        EXPECT_TRUE(config.ok());
        SSL_CTX* native = native_ssl_context(**config);
        SSL_CTX_up_ref(native);
        return std::make_shared<asio::ssl::context>(native);
    }();
    return ctx;
}

enum class Road { plain, tls };

// A connected pair on loopback: the server's end as a stream (over TLS once the handshake is done), the client's
// end a blocking socket (with a client SSL on it) read by a thread of the test.
struct Pair {
    asio::io_context io;
    tcp::socket client{io};
    std::optional<AnyStream> server;
    SSL_CTX* client_ctx = nullptr;
    SSL* client_ssl = nullptr;

    Pair(Road road, int buffers) {
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        client.open(tcp::v4());
        set_buffer(client.native_handle(), SO_RCVBUF, buffers);
        client.connect(acceptor.local_endpoint());
        tcp::socket accepted = acceptor.accept();
        set_buffer(accepted.native_handle(), SO_SNDBUF, buffers);
        server.emplace(make_tcp_stream(std::move(accepted)));
        if (road == Road::tls) handshake();
    }
    ~Pair() {
        SSL_free(client_ssl);
        SSL_CTX_free(client_ctx);
    }

    void handshake() {
        client_ctx = SSL_CTX_new(TLS_client_method());
        client_ssl = SSL_new(client_ctx);
        SSL_set_fd(client_ssl, client.native_handle());
        int connected = 0;
        std::thread shake([&] { connected = SSL_connect(client_ssl); });
        std::optional<Status> accepted;
        asio::co_spawn(io, tls_accept(*server, *server_tls(), 5s), [&](std::exception_ptr, Status s) { accepted = s; });
        while (!accepted) io.run_one();
        shake.join();
        ASSERT_TRUE(accepted->ok()) << accepted->error().message;
        ASSERT_EQ(connected, 1);
    }

    // Reads `n` bytes, pausing `pause` between reads of at most `chunk`, until `stop` is set.
    std::string read(std::size_t n, std::size_t chunk = 1 << 20, std::chrono::milliseconds pause = 0ms,
                     const std::atomic<bool>* stop = nullptr) {
        std::string got;
        std::vector<char> buf(chunk);
        while (got.size() < n && !(stop && *stop)) {
            const int want = static_cast<int>(std::min(chunk, n - got.size()));
            const int r = client_ssl ? SSL_read(client_ssl, buf.data(), want)
                                     : static_cast<int>(::recv(client.native_handle(), buf.data(), want, 0));
            if (r <= 0) break;
            got.append(buf.data(), static_cast<std::size_t>(r));
            if (pause > 0ms) std::this_thread::sleep_for(pause);
        }
        return got;
    }

    // Runs write_all to its end on the I/O context.
    std::pair<error_code, std::size_t> write_all(const std::vector<asio::const_buffer>& bufs,
                                                 std::chrono::milliseconds limit) {
        std::pair<error_code, std::size_t> out{asio::error::would_block, 0};
        bool done = false;
        server->async_write_all(bufs, limit, [&](error_code ec, std::size_t n) {
            out = {ec, n};
            done = true;
        });
        // Not run(): the deadline's timer may stay armed past the write (moving a deadline never cancels it).
        while (!done) io.run_one();
        return out;
    }
};

// Frames as the socket writer hands them over: a head and a payload each, of differing sizes.
struct Frames {
    std::vector<std::string> parts;
    std::vector<asio::const_buffer> bufs;
    std::string joined;
    Frames(std::size_t count, std::size_t payload) {
        for (std::size_t i = 0; i < count; ++i) {
            parts.push_back(std::string(2, char('A' + i % 26)));
            parts.push_back(std::string(payload + i * 7, char('a' + i % 26)));
        }
        for (const auto& p : parts) {
            bufs.emplace_back(p.data(), p.size());
            joined += p;
        }
    }
};

class GatheredWrite : public testing::TestWithParam<Road> {};

TEST_P(GatheredWrite, SixtyFourQueuedFramesGoOutInOneCall) {
    // Over TLS too: the frames become records of the full size, sent together.
    Pair pair(GetParam(), 4 << 20);
    Frames frames(64, 500);
    const auto before = socket_sends_ForTest();
    auto [ec, n] = pair.write_all(frames.bufs, 5000ms);
    EXPECT_EQ(socket_sends_ForTest() - before, 1u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, frames.joined.size());
    EXPECT_EQ(pair.read(frames.joined.size()), frames.joined);
}

TEST_P(GatheredWrite, ProgressMovesTheDeadlineAndAStalledPeerIsCut) {
    Frames frames(64, 64 * 1024);  // about 4 MiB, far more than the socket buffers hold
    {
        // Read slowly, a record's worth at a time: the whole write takes more than twice the limit, while each
        // message (over TLS, each chunk of records) goes out well within it.
        Pair pair(GetParam(), 64 * 1024);
        std::string got;
        std::thread reader([&] { got = pair.read(frames.joined.size(), 16 * 1024, 10ms); });
        auto [ec, n] = pair.write_all(frames.bufs, 1000ms);
        reader.join();
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, frames.joined.size());
        EXPECT_EQ(got, frames.joined);
    }
    {
        // A byte now and then (over TLS, a record now and then) is no progress: one message must still be
        // written whole within the limit.
        Pair pair(GetParam(), 64 * 1024);
        Frames one(1, 1 << 20);
        std::atomic<bool> stop{false};
        std::thread reader([&] { pair.read(one.joined.size(), 1, 50ms, &stop); });
        auto [ec, n] = pair.write_all(one.bufs, 300ms);
        stop = true;
        reader.join();
        EXPECT_TRUE(ec);
        EXPECT_LT(n, one.joined.size());
    }
    {
        // Never read: cut once the limit passes without progress.
        Pair pair(GetParam(), 64 * 1024);
        const auto start = std::chrono::steady_clock::now();
        auto [ec, n] = pair.write_all(frames.bufs, 200ms);
        EXPECT_TRUE(ec);
        EXPECT_LT(n, frames.joined.size());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, GatheredWrite, testing::Values(Road::plain, Road::tls),
                         [](const auto& info) { return info.param == Road::plain ? "plain" : "tls"; });

// A write the peer has not taken: over TLS the records sealed and not yet sent stay with the stream (the ledger
// charges them to the connection beside the caller's own buffer), and are given back once the peer took them.
TEST(TlsStream, SealedRecordsNotYetSentAreHeldUntilThePeerTakesThem) {
    Pair pair(Road::tls, 4096);
    const std::string body(200 * 1024, 'x');
    std::optional<std::pair<error_code, std::size_t>> done;
    pair.server->async_write_some(asio::buffer(body), [&](error_code ec, std::size_t n) { done.emplace(ec, n); });
    pair.io.poll();
    ASSERT_FALSE(done);
    EXPECT_GT(pair.server->held(), 100 * 1024u);
    std::string got;
    std::thread reader([&] { got = pair.read(body.size()); });
    while (!done) pair.io.run_one();
    reader.join();
    EXPECT_FALSE(done->first);
    EXPECT_EQ(got, body);
    EXPECT_LT(pair.server->held(), 1024u);
}

}  // namespace
}  // namespace bm::net
