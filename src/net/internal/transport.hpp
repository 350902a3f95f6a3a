#pragma once
// Transport internals shared by the few translation units that use Beast and the TLS library: a type-erased
// byte stream (plain TCP or TLS) so Beast is instantiated for one stream type only, and the per-connection
// bookkeeping of the graceful stop.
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
#include "net/internal/parked.hpp"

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
// (so whoever holds its address can close it at any time), cut off after `limit`. A ClientHello declaring more
// than 16 KiB is refused before the TLS library reads it. Fails when the handshake fails or runs out of time.
asio::awaitable<Status> tls_accept(AnyStream& s, asio::ssl::context& ctx, std::chrono::steady_clock::duration limit);

class BodyBudget;

// A share of the body budget, given back on destruction.
class BodyReservation {
public:
    // Where the bytes came from: the budget, its reserve for small bodies, or its reserve for members.
    enum class Pool { main, small, members };
    BodyReservation() = default;
    // Held by a peer address (the budget and the small-body reserve).
    BodyReservation(std::shared_ptr<BodyBudget> b, asio::ip::address peer, Pool pool, std::size_t n)
        : b_(std::move(b)), peer_(peer), pool_(pool), n_(n) {}
    // Held by a member (the members' reserve).
    BodyReservation(std::shared_ptr<BodyBudget> b, std::string member, std::size_t n)
        : b_(std::move(b)), member_(std::move(member)), pool_(Pool::members), n_(n) {}
    BodyReservation(BodyReservation&& o) noexcept
        : b_(std::move(o.b_)), peer_(o.peer_), member_(std::move(o.member_)), pool_(o.pool_),
          n_(std::exchange(o.n_, 0)) {}
    BodyReservation& operator=(BodyReservation&& o) noexcept {
        if (this != &o) {
            release();
            b_ = std::move(o.b_);
            peer_ = o.peer_;
            member_ = std::move(o.member_);
            pool_ = o.pool_;
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }
    ~BodyReservation() { release(); }
    void release();
    std::size_t size() const { return n_; }
    Pool pool() const { return pool_; }

private:
    friend class BodyBudget;
    std::shared_ptr<BodyBudget> b_;
    asio::ip::address peer_;
    std::string member_;
    Pool pool_ = Pool::main;
    std::size_t n_ = 0;
};

// Bytes of request bodies being buffered, server-wide. A body is reserved whole before it is read and released
// when its request ends, so a request that would not fit is refused before it costs anything. Fair: one peer
// (an IPv4 address, an IPv6 /64) holds at most a quarter of the budget, and small bodies (up to kSmallBody) have
// a reserve of their own (also shared out by quarters), so a peer declaring large bodies cannot keep everybody's
// short requests out. Beside both, a reserve for members only: strangers from any number of addresses filling
// the budget cannot make a member's upload wait. It is shared out by member, a quarter each, not by address,
// since behind a reverse proxy every member comes from one; so one member's token on many bodies cannot keep
// the other members out either. In every part, a holder holding nothing may always start one body that fits.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
public:
    static constexpr std::size_t kSmallBody = 64 * 1024;
    explicit BodyBudget(std::size_t capacity, std::size_t member_reserve = 0);
    // Empty when the body does not fit.
    std::optional<BodyReservation> reserve(const asio::ip::address& peer, std::size_t n);
    // From the members' reserve, for a request proven to come from `member`.
    std::optional<BodyReservation> reserve_for_member(const std::string& member, std::size_t n);
    std::size_t used() const;

private:
    friend class BodyReservation;
    void give(const BodyReservation& r);

    // One part of the budget, shared out by quarters among its holders.
    template <class Holder>
    struct Pool {
        std::size_t capacity = 0;
        std::size_t used = 0;
        std::map<Holder, std::size_t> per_holder;  // entries only while > 0
        bool take(const Holder& holder, std::size_t n);
        void give(const Holder& holder, std::size_t n);
    };
    mutable std::mutex m_;
    Pool<asio::ip::address> main_, small_;
    Pool<std::string> members_;
};

// What a body reader does with the budget: reserves what the body will take (its declared length, or the
// reader's limit when the length is not known), from the members' reserve when the shared part is spent and
// `requester` proves a member. Empty when there is no room.
std::optional<BodyReservation> reserve_body(const std::shared_ptr<BodyBudget>& budget, const asio::ip::address& peer,
                                            std::size_t declared_or_limit, const BodySource& requester);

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
    const std::size_t min_body_rate;
    std::atomic<std::size_t> requests{0};
    ParkedWrites parked;  // what HTTP/2 connections hold for peers that do not read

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
