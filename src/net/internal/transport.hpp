#pragma once
// Transport internals shared by the few translation units that use Beast and the TLS library: a type-erased
// byte stream (plain TCP or TLS) so Beast is instantiated for one stream type only, and the per-connection
// bookkeeping of the graceful stop.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "common/failure.hpp"
#include "net/http_types.hpp"
#include "net/shares/body_budget.hpp"
#include "net/shares/ledger.hpp"
#include "net/shares/locked.hpp"
#include "net/shares/parked.hpp"

namespace boost::asio::ssl {
class context;
}

namespace bm {
struct TransportLimits;
}

namespace bm::net {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using Handler = asio::any_completion_handler<void(error_code)>;

// Boost 1.81: beast::tcp_stream cannot complete an any_completion_handler, so the implementations wrap a plain
// socket and keep their own deadline timer, which closes the socket when it fires.
class AnyStream {
public:
    struct Impl {
        virtual ~Impl() = default;
        virtual asio::any_io_executor executor() = 0;
        virtual void read_some(asio::mutable_buffer, IoHandler) = 0;
        // The buffer list is read during the call only; the bytes it points to stay valid until completion.
        virtual void write_some(std::span<const asio::const_buffer>, IoHandler) = 0;
        // Writes every byte, as many buffers per system call as the kernel takes (IOV_MAX) and over TLS as few
        // records as fit; the list and its bytes stay valid until completion. The stream closes when a buffer
        // (over TLS, a chunk of records) is not taken whole within `limit` of the one before it: each step of
        // progress moves that one deadline, so no timer is set per call.
        virtual void write_all(std::span<const asio::const_buffer>, std::chrono::steady_clock::duration limit,
                               IoHandler) = 0;
        virtual void shutdown(Handler) = 0;  // TLS close_notify / TCP FIN, then close
        virtual void close() = 0;            // hard close: pending operations end with an error
        virtual void expires_after(std::chrono::steady_clock::duration) = 0;
        virtual void expires_never() = 0;
        virtual std::string alpn() const = 0;
        // Writes what the socket takes now, without waiting: the byte count (0 when it would block, when the
        // stream cannot do this, or on an error, which the next asynchronous operation reports).
        virtual std::size_t try_write(asio::const_buffer) { return 0; }
        // The socket's descriptor, for what the kernel reports of it; -1 for a stream without one.
        virtual int descriptor() { return -1; }
        // Bytes the stream itself holds for the peer beyond the caller's buffers (TLS: records sealed and not yet
        // sent); what a write that waits costs besides the caller's own buffer.
        virtual std::size_t held() const { return 0; }
    };
    using executor_type = asio::any_io_executor;

    explicit AnyStream(std::unique_ptr<Impl> p) : p_(std::move(p)) {}
    AnyStream(AnyStream&&) = default;
    AnyStream& operator=(AnyStream&&) = default;

    executor_type get_executor() { return p_->executor(); }
    void close() { p_->close(); }
    void expires_after(std::chrono::steady_clock::duration d) { p_->expires_after(d); }
    void expires_never() { p_->expires_never(); }
    std::string alpn() const { return p_->alpn(); }
    Impl* impl() { return p_.get(); }
    std::size_t try_write(asio::const_buffer b) { return p_->try_write(b); }
    int descriptor() { return p_->descriptor(); }
    std::size_t held() const { return p_->held(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& bs, Token&& token) {
        asio::mutable_buffer b;
        for (auto it = asio::buffer_sequence_begin(bs); it != asio::buffer_sequence_end(bs); ++it)
            if (asio::mutable_buffer(*it).size()) {
                b = *it;
                break;
            }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto h, Impl* p, asio::mutable_buffer b) { p->read_some(b, IoHandler(std::move(h))); }, token,
            p_.get(), b);
    }
    // The most buffers one write_some looks at (Asio's composed writes hand over no more than this).
    static constexpr std::size_t kMaxWriteBuffers = 64;
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& bs, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto h, Impl* p, const ConstBufferSequence& bs) {
                std::array<asio::const_buffer, kMaxWriteBuffers> list;
                std::size_t n = 0;
                for (auto it = asio::buffer_sequence_begin(bs); it != asio::buffer_sequence_end(bs) && n < list.size(); ++it)
                    list[n++] = *it;
                p->write_some(std::span<const asio::const_buffer>(list.data(), n), IoHandler(std::move(h)));
            },
            token, p_.get(), bs);
    }
    // See Impl::write_all. The caller keeps `bufs` (the list itself, too) until completion.
    template <class Token>
    auto async_write_all(std::span<const asio::const_buffer> bufs, std::chrono::steady_clock::duration limit,
                         Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto h, Impl* p, std::span<const asio::const_buffer> bufs, std::chrono::steady_clock::duration limit) {
                p->write_all(bufs, limit, IoHandler(std::move(h)));
            },
            token, p_.get(), bufs, limit);
    }
    template <class Token>
    auto async_shutdown(Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [](auto h, Impl* p) { p->shutdown(Handler(std::move(h))); }, token, p_.get());
    }

private:
    std::unique_ptr<Impl> p_;
};

// Customisation points found by argument-dependent lookup: Beast's WebSocket teardown and timeout close.
inline void teardown(boost::beast::role_type, AnyStream& s, error_code& ec) {
    s.close();
    ec = {};
}
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, AnyStream& s, TeardownHandler&& h) {
    s.async_shutdown(std::forward<TeardownHandler>(h));
}
inline void beast_close_socket(AnyStream& s) { s.close(); }

AnyStream make_tcp_stream(asio::ip::tcp::socket s);
// System calls that handed bytes to a socket, process-wide: tests count the writes of one operation with it.
std::uint64_t socket_sends_ForTest();
// The server side of the TLS handshake on a stream from make_tcp_stream, which becomes the TLS stream in place
// (so whoever holds its address can close it at any time), cut off after `limit`. The TLS library's state is made
// only once the whole ClientHello has arrived (`hello_arrived` is called then); one declaring more than 16 KiB is
// refused before the TLS library reads it. Fails when the handshake fails or runs out of time.
asio::awaitable<Status> tls_accept(AnyStream& s, asio::ssl::context& ctx, std::chrono::steady_clock::duration limit,
                                   std::function<void()> hello_arrived = {});

// Bytes of response bodies held in memory and not yet sent, server-wide. Bodies already built are always
// counted (refusing them would free nothing); pieces read from files wait for room.
class ResponseBudget {
public:
    explicit ResponseBudget(std::size_t capacity) : capacity_(capacity) {}
    void take(std::size_t n) { used_.fetch_add(n); }
    bool try_take(std::size_t n) {
        std::size_t used = used_.load();
        do {
            if (used > capacity_ || n > capacity_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + n));
        return true;
    }
    void give(std::size_t n) { used_.fetch_sub(n); }
    bool over() const { return used_.load() >= capacity_; }
    std::size_t used() const { return used_.load(); }

private:
    const std::size_t capacity_;
    std::atomic<std::size_t> used_{0};
};

// Everything the connections share: the budgets, the count of requests in flight and the limits that go with
// them. Made once per server.
struct SharedLimits {
    explicit SharedLimits(const TransportLimits& l);
    std::shared_ptr<BodyBudget> bodies;
    ResponseBudget responses;
    const std::size_t response_per_connection;
    const std::size_t max_requests;
    const std::size_t h2_handlers;
    const std::chrono::milliseconds stall_timeout;
    const std::chrono::milliseconds paused_write_timeout;
    const std::size_t min_body_rate;
    const std::size_t member_body_rate;
    std::atomic<std::size_t> requests{0};
    Locked<Ledger> costs;  // what every connection costs, per peer and in all
    ParkedWrites parked;   // what HTTP/2 connections hold for peers that do not read

    // A place among the requests in flight; false when they are all taken.
    bool enter_request() {
        std::size_t n = requests.load();
        do {
            if (n >= max_requests) return false;
        } while (!requests.compare_exchange_weak(n, n + 1));
        return true;
    }
    void leave_request() { requests.fetch_sub(1); }
};

// The latest instant by which a body that began at `start` must have delivered `bytes`: after a grace period,
// at least `rate` bytes a second on average, so a client that sends a byte now and then cannot hold its share
// of the body budget for the whole body time.
inline std::chrono::steady_clock::time_point body_rate_deadline(std::chrono::steady_clock::time_point start,
                                                                std::size_t bytes, std::size_t rate) {
    constexpr auto kGrace = std::chrono::seconds(5);
    if (rate == 0) return std::chrono::steady_clock::time_point::max();
    return start + kGrace + std::chrono::milliseconds(bytes * 1000 / rate);
}

// The rate a body must keep after its grace: a body drawing on the members' reserve keeps a file chunk's pace,
// so that a member's token cannot hold its share at a trickle.
inline std::size_t body_rate(const SharedLimits& l, const BodyReservation& r) {
    return r.pool() == BodyReservation::Pool::members ? std::max(l.min_body_rate, l.member_body_rate)
                                                      : l.min_body_rate;
}

// The answer to a request whose body did not fit the budget; the connection closes after it.
HttpResponse busy_response();
inline constexpr std::string_view kServerBusy = "Server busy";

// The time left until `deadline`, never negative.
inline std::chrono::steady_clock::duration time_until(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    return deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
}

// One HTTP connection as the graceful stop sees it. Touched only on the connection's own executor.
struct ConnectionSlot {
    std::shared_ptr<SharedLimits> limits;
    asio::ip::address peer;
    Ledger::Id cost = 0;  // its place in the ledger (0: none)
    // The first request's head must be complete by then, however slowly its bytes come.
    std::chrono::steady_clock::time_point first_head_deadline = std::chrono::steady_clock::time_point::max();
    std::chrono::milliseconds h2_idle_timeout{30000};
    // The wait for the next request head (HTTP/1.1) or before an idle HTTP/2 connection closes, from its full
    // length: shorter as the caps fill. An HTTP/1.1 connection asks it as it begins to wait between requests, and
    // may from then on give way to a newcomer. Unset: the full length.
    std::function<std::chrono::milliseconds(std::chrono::milliseconds full)> idle_time;

    bool idle = true;       // waiting for a request head (or in the TLS handshake): may be closed at once
    bool stopping = false;  // finish the current request, then close
    bool cut = false;       // closed to make room for a newcomer before it proved anything
    AnyStream* stream = nullptr;
    // Called, when set, by HTTP/2 once no handler runs and every response is sent: the connection is idle.
    std::function<void()> quiet;
    // Called, when set, once the stop has been requested: protocols that announce their end (HTTP/2's GOAWAY)
    // do so here.
    std::function<void()> on_stop;
};

// Serves HTTP/1.1 requests on the stream until the peer closes, a request asks to close, or the graceful stop;
// a WebSocket upgrade hands the stream over and calls `left` first (the connection leaves the bookkeeping).
asio::awaitable<void> serve_http1(AnyStream s, std::string preread, const HttpHandler& handler,
                                  std::shared_ptr<ConnectionSlot> slot, std::function<void()> left);

// Reads the first bytes of a new connection: true when they are the HTTP/2 connection preface, false as soon as
// they cannot be; nothing when the connection ends or the stop closes it first. Every byte read is appended to
// `preread`, for the protocol that takes over.
asio::awaitable<std::optional<bool>> sniff_http2_preface(AnyStream& s, std::string& preread, ConnectionSlot& slot);

// Serves HTTP/2 on the stream (`preread` holds bytes already read, the preface among them) until the peer goes,
// a protocol error, the idle time-out, or the graceful stop: GOAWAY, then the open streams finish.
asio::awaitable<void> serve_http2(AnyStream s, std::string preread, const HttpHandler& handler,
                                  std::shared_ptr<ConnectionSlot> slot);

// Completes a WebSocket handshake the handler accepted and runs the accepted connection's task.
asio::awaitable<void> run_websocket(AnyStream s, std::string target, std::string key,
                                    std::shared_ptr<WebSocketAccept> accept);

}  // namespace bm::net
