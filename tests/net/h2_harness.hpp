#pragma once
// The HTTP/2 transport's tests: a plain-road server on loopback under a handler of the test's own, and a raw client
// that sends frames as the test writes them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "net/http_server.hpp"

namespace bm::h2test {

namespace asio = boost::asio;

class ServerOnLoopback : public ::testing::Test {
protected:
    void start(HttpHandler handler, const TransportLimits& limits) {
        const auto host = asio::ip::make_address("127.0.0.1");
        auto fd = open_listener(host, 0);
        ASSERT_TRUE(fd.ok());
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ASSERT_EQ(::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        server_ = std::make_unique<HttpServer>(io_, std::move(handler), nullptr, limits);
        ASSERT_TRUE(server_->adopt(*fd, host).ok());
        asio::co_spawn(server_->executor(), server_->run(), [this](std::exception_ptr) {
            stopped_ = true;
            io_.stop();
        });
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        if (server_) server_->request_stop(std::chrono::milliseconds(2000));
        for (auto& t : threads_) t.join();  // run() returns once the server has stopped
        EXPECT_TRUE(stopped_);
    }

    asio::io_context io_;
    std::unique_ptr<HttpServer> server_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
};

// A raw HTTP/2 client: the preface, then frames as the test writes them (responses are left unread).
class RawClient {
public:
    // `settings`: (identifier, value) pairs of the client's SETTINGS frame.
    // `receive_buffer`: the socket's receive buffer, set before the connection's window is agreed (0: the default).
    explicit RawClient(std::uint16_t port, std::vector<std::pair<std::uint16_t, std::uint32_t>> settings = {},
                       int receive_buffer = 0)
        : sock_(io_) {
        sock_.open(asio::ip::tcp::v4());
        if (receive_buffer)
            ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sock_.connect({asio::ip::make_address("127.0.0.1"), port});
        std::string payload;
        for (auto [id, value] : settings) payload += be(id, 2) + be(value, 4);
        send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, payload));
    }
    // A GET of `path` on `stream`, the whole request in one HEADERS frame.
    void get(std::uint32_t stream, const std::string& path) {
        std::string block;
        for (auto [n, v] : {std::pair<std::string, std::string>{":method", "GET"}, {":scheme", "http"},
                            {":path", path}, {":authority", "a"}}) {
            block += '\0';  // a literal without indexing, new name
            block += static_cast<char>(n.size()) + n + static_cast<char>(v.size()) + v;
        }
        send(frame(1, 0x1 | 0x4, stream, block));
    }
    void reset(std::uint32_t stream) { send(frame(3, 0, stream, std::string("\0\0\0\x08", 4))); }  // CANCEL
    void window_update(std::uint32_t stream, std::uint32_t increment) { send(frame(8, 0, stream, be(increment, 4))); }
    // The DATA bytes of `stream` until it ends, opening both windows by what arrives and waiting `pace` between
    // frames; nothing when the stream does not end.
    std::optional<std::size_t> take_body(std::uint32_t stream, std::chrono::milliseconds pace = {}) {
        std::size_t got = 0;
        while (auto f = read(std::chrono::milliseconds(5000))) {
            if (f->type != 0 || f->stream != stream) continue;
            got += f->payload.size();
            if (f->flags & 1) return got;
            if (f->payload.empty()) continue;
            window_update(stream, static_cast<std::uint32_t>(f->payload.size()));
            window_update(0, static_cast<std::uint32_t>(f->payload.size()));
            std::this_thread::sleep_for(pace);
        }
        return std::nullopt;
    }

    struct Frame {
        std::uint8_t type;
        std::uint8_t flags;
        std::uint32_t stream;
        std::string payload;
    };
    // The next frame; nothing when none came within `wait` or the server closed the connection. SETTINGS are
    // acknowledged.
    std::optional<Frame> read(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (buf_.size() >= 9) {
                const std::size_t n = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
                if (buf_.size() >= 9 + n) {
                    Frame f{byte(3), byte(4),
                            (std::uint32_t{byte(5)} << 24 | std::uint32_t{byte(6)} << 16 |
                             std::uint32_t{byte(7)} << 8 | byte(8)) & 0x7FFFFFFFu,
                            buf_.substr(9, n)};
                    buf_.erase(0, 9 + n);
                    if (f.type == 4 && !(f.flags & 1)) send(frame(4, 1, 0, ""));
                    return f;
                }
            }
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
            timeval tv{};
            tv.tv_usec = static_cast<suseconds_t>(
                std::max<long long>(1000, std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
            ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            // Asio's blocking read would wait past the time-out; the socket's own call returns at it.
            char chunk[65536];
            const ssize_t got = ::recv(sock_.native_handle(), chunk, sizeof chunk, 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (got <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    static std::string be(std::uint32_t v, int bytes) {
        std::string out;
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
        return out;
    }
    std::uint8_t byte(std::size_t i) const { return static_cast<std::uint8_t>(buf_[i]); }

    static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
        std::string f;
        const std::size_t n = payload.size();
        f += static_cast<char>(n >> 16);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
        f += static_cast<char>(type);
        f += static_cast<char>(flags);
        for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
        return f + payload;
    }
    void send(const std::string& bytes) { asio::write(sock_, asio::buffer(bytes)); }

    asio::io_context io_;
    asio::ip::tcp::socket sock_;
    std::string buf_;
};

// Polls `done` for up to five seconds.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

}  // namespace bm::h2test
