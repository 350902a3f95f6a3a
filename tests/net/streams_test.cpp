// The byte streams under every protocol: a gathered write goes out in one system call, a write the peer does
// not take is cut by its deadline, and one that makes progress is not.
#include <sys/socket.h>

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
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "net/internal/transport.hpp"

namespace bm::net {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

void set_buffer(int fd, int option, int bytes) { ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes); }

// A connected pair on loopback: the server's end as a stream, the client's end a plain blocking socket read by
// a thread of the test.
struct Pair {
    asio::io_context io;
    tcp::socket client{io};
    std::optional<AnyStream> server;

    explicit Pair(int buffers) {
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        client.open(tcp::v4());
        set_buffer(client.native_handle(), SO_RCVBUF, buffers);
        client.connect(acceptor.local_endpoint());
        tcp::socket accepted = acceptor.accept();
        set_buffer(accepted.native_handle(), SO_SNDBUF, buffers);
        server.emplace(make_tcp_stream(std::move(accepted)));
    }

    // Reads `n` bytes, pausing `pause` between reads of at most `chunk`.
    std::string read(std::size_t n, std::size_t chunk = 1 << 20, std::chrono::milliseconds pause = 0ms) {
        std::string got;
        std::vector<char> buf(chunk);
        while (got.size() < n) {
            const ssize_t r = ::recv(client.native_handle(), buf.data(), std::min(chunk, n - got.size()), 0);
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

TEST(GatheredWrite, SixtyFourQueuedFramesGoOutInOneCall) {
    Pair pair(4 << 20);
    Frames frames(64, 500);
    const auto before = socket_sends_ForTest();
    auto [ec, n] = pair.write_all(frames.bufs, 5000ms);
    EXPECT_EQ(socket_sends_ForTest() - before, 1u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, frames.joined.size());
    EXPECT_EQ(pair.read(frames.joined.size()), frames.joined);
}

TEST(GatheredWrite, ProgressMovesTheDeadlineAndAStalledPeerIsCut) {
    Frames frames(64, 32 * 1024);  // about 2 MiB, far more than the socket buffers hold
    {
        // Read slowly: the whole write takes many times the limit, but no pause reaches it.
        Pair pair(64 * 1024);
        std::string got;
        std::thread reader([&] { got = pair.read(frames.joined.size(), 64 * 1024, 20ms); });
        auto [ec, n] = pair.write_all(frames.bufs, 400ms);
        reader.join();
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, frames.joined.size());
        EXPECT_EQ(got, frames.joined);
    }
    {
        // Never read: cut once the limit passes without progress.
        Pair pair(64 * 1024);
        const auto start = std::chrono::steady_clock::now();
        auto [ec, n] = pair.write_all(frames.bufs, 200ms);
        EXPECT_TRUE(ec);
        EXPECT_LT(n, frames.joined.size());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}

}  // namespace
}  // namespace bm::net
