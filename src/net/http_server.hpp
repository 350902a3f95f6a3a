#pragma once
// The HTTP server of both listening roads: accepts connections (plain TCP, or TLS with a 10-second handshake
// limit), serves each in a task of its own through one handler, and stops gracefully on request. When a cap on
// connections is full, the peer holding the most of it makes room for the newcomer (a connection that has not
// yet finished its first request head or its TLS handshake, else one idle between requests); deadlines and idle
// waits shorten as the caps fill. On the TLS road each peer's rate of new connections is bounded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/failure.hpp"
#include "net/http_types.hpp"

namespace bm {

class TlsConfig;

// What one client can take before it has proven anything. The defaults come from `transport_limits()`.
struct TransportLimits {
    std::size_t max_connections = 1024;  // open connections of every kind, WebSockets included
    std::size_t max_per_peer = 256;      // of those, from one peer (an IPv4 address, an IPv6 /64)
    std::size_t body_budget = 64 * 1024 * 1024;  // request bodies being buffered, server-wide
    // Beside the budget, for requests whose bearer token is the session of a member in good standing.
    std::size_t member_body_reserve = 16 * 1024 * 1024;
    // Of that reserve, what one member holds at once: two 512 KiB file chunks in flight, so that only many members
    // together can take the reserve.
    std::size_t member_body_share = 2 * (512 + 1) * 1024;
    // After 5 s, a body drawing on the reserve must arrive at this many bytes a second on average: a file chunk
    // within 8 s.
    std::size_t member_body_rate = 64 * 1024;
    std::size_t max_handshakes = 512;      // TLS handshakes in progress, server-wide
    std::size_t handshakes_per_peer = 64;  // of those, from one peer
    // New connections one peer may open on the TLS road (on the plain road, those that can only take the place of
    // one of its own): a burst, then so many a second; past it a connection waits a quarter second at most for its
    // turn, or is closed as soon as it is accepted.
    std::size_t connection_burst = 200;
    std::size_t connection_rate = 50;
    // From the accept to the end of the first request's head (TLS handshake and HTTP/2 preface included).
    std::chrono::milliseconds first_head_deadline{30000};
    // An HTTP/2 connection without requests, data or responses for this long is closed; PING and SETTINGS
    // frames do not keep it open.
    std::chrono::milliseconds h2_idle_timeout{30000};
    // After 5 s, a body must have arrived at this many bytes a second on average.
    std::size_t min_body_rate = 16 * 1024;
    // Response bytes held in memory and not yet sent, server-wide; files are sent in pieces as the peer reads.
    std::size_t response_budget = 64 * 1024 * 1024;
    // Response bytes not yet sent on one HTTP/2 connection (files included); over it, no new streams.
    std::size_t response_per_connection = 4 * 1024 * 1024;
    std::size_t max_requests = 1024;  // requests being handled, server-wide
    std::size_t h2_handlers = 32;     // request handlers running for one HTTP/2 connection, reset streams included
    // An HTTP/2 response that cannot send (its windows stay shut) for this long is reset.
    std::chrono::milliseconds h2_stall_timeout{10000};
    // An HTTP/2 write that waits for the peer while the connection has stopped reading (frames piled up behind
    // it) is cut after this long, not the usual 30 s.
    std::chrono::milliseconds h2_paused_write_timeout{10000};
    // What HTTP/2 connections hold while they wait for peers that do not read, server-wide; past it the
    // longest-waiting write of the peer holding the most is cut.
    std::size_t parked_budget = 64 * 1024 * 1024;
    // What open connections may cost in all by the ledger's estimate (fixed parts per kind of connection, what
    // they hold for their peers); as it fills, idle waits shorten (half), connections of peers above their fair
    // share that read nothing pause sooner and are cut sooner (three quarters), and new connections from peers
    // above their fair share are refused (nine tenths).
    std::size_t connection_memory = 128 * 1024 * 1024;
};

// Raises the soft open-file limit to the hard one and sizes the connection caps from it, keeping a reserve of
// descriptors for the store, the lock file, outbound calls and accepting. The variable
// BRINDLEMOOR_TEST_TRANSPORT_LIMITS ("connections=N,per_peer=N,body_budget=N,head_ms=N,idle_ms=N,body_rate=N,
// response_budget=N,response_conn=N,requests=N,h2_handlers=N,stall_ms=N,member_reserve=N,handshakes=N,
// handshakes_per_peer=N,conn_burst=N,conn_rate=N,parked_budget=N,memory=N,paused_ms=N,member_share=N,
// member_rate=N", any subset) overrides them for tests.
TransportLimits transport_limits();

// The configuration file's `tlsConnectionBurst` and `tlsConnectionRate` (whole numbers, 1 to 1,000,000) set the
// TLS listener's connection burst and rate per peer: for many clients behind one address (a campus, a carrier's
// NAT). Absent keys keep the defaults; a key of another type or out of range fails with "Invalid <key>".
Status apply_connection_settings(const nlohmann::json& config, TransportLimits& limits);

// A listening TCP socket by the server's rules: the host's address family, not inherited by child processes,
// address reuse on (so a restart right after a stop can bind again), backlog 4096 (the kernel may clamp it),
// non-blocking. Failures carry the operating system's description. The caller owns the returned descriptor.
Result<int> open_listener(const boost::asio::ip::address& host, std::uint16_t port);

class HttpServer {
public:
    enum class Road { plain, tls };

    // Where each accepted connection runs: a context that exactly one thread runs, since connections on a picked
    // context get no strand of their own. Unset: on a strand of the listener's own context.
    using ContextPicker = std::function<boost::asio::io_context&()>;

    // The member an "Authorization" header's value proves: its session token verifies (signature and claims) and
    // its subject is a member of the community in good standing (the layer that knows the community decides what
    // that means: while a server password is set, the owner and the approved members). Such a request's body may
    // draw on that member's share of the members' reserve of the body budget. Asked only when the shared part is
    // spent, from any I/O thread, so it must not wait; the route authenticates the request as before.
    using MemberCheck = std::function<std::optional<std::string>(std::string_view authorization)>;
    static std::optional<std::string> no_members(std::string_view) { return std::nullopt; }

    // `tls` null: plain road.
    HttpServer(boost::asio::io_context& io, HttpHandler handler, std::shared_ptr<const TlsConfig> tls,
               TransportLimits limits = {}, ContextPicker connection_context = {},
               MemberCheck is_member = no_members);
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
