#pragma once
// The HTTP server of both listening roads: accepts connections (plain TCP, or TLS with a 10-second handshake
// limit), serves each in a task of its own through one handler, and stops gracefully on request.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/failure.hpp"
#include "net/http_types.hpp"

namespace bm {

class TlsConfig;

// A listening TCP socket by the server's rules: the host's address family, not inherited by child processes,
// address reuse on (so a restart right after a stop can bind again), backlog 128, non-blocking. Failures carry
// the operating system's description. The caller owns the returned descriptor.
Result<int> open_listener(const boost::asio::ip::address& host, std::uint16_t port);

class HttpServer {
public:
    enum class Road { plain, tls };

    // `tls` null: plain road.
    HttpServer(boost::asio::io_context& io, HttpHandler handler, std::shared_ptr<const TlsConfig> tls);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Hands the listening socket to the runtime's I/O; the server owns the descriptor from then on (also when
    // this fails, in which case it is closed).
    Status adopt(int fd, const boost::asio::ip::address& host);

    // Accepts until the graceful stop, then waits for the open connections as the stop request says. Spawn it
    // on `executor()`.
    boost::asio::awaitable<void> run();
    boost::asio::any_io_executor executor() const;

    // Graceful stop, from any thread: no new connection is accepted; an idle connection is closed, a busy one
    // finishes its request and closes. With a limit, connections still open when it runs out are cut and `run`
    // returns; without one, `run` waits for them. Upgraded WebSocket connections are not waited for.
    void request_stop(std::optional<std::chrono::milliseconds> limit);

    // Open HTTP connections (tests and diagnostics).
    std::size_t open_connections() const;

private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace bm
