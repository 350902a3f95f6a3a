// Accept loops of both roads, the per-connection tasks and the graceful stop.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/memory.hpp"
#include "net/http_server.hpp"
#include "net/shares/slots.hpp"
#include "net/internal/transport.hpp"
#include "net/tls_config.hpp"

namespace bm {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kTlsHandshakeLimit = 10s;
// A storm of short-lived connections (each refused body closes its connection and the client opens another at
// once) arrives in bursts of hundreds; a queue of 128 overflows and the kernel drops the connections behind, /health
// included, whose clients retry only a second later. The kernel clamps this to net.core.somaxconn.
constexpr int kBacklog = 4096;
// Connections taken from the queue at one wake-up, at most.
constexpr int kAcceptBatch = 256;
// While every handshake place is taken, each peer may open this many new connections at once and this many a
// second after that on the TLS road (beside its usual rate): strangers churning handshakes from many addresses,
// each within its own rate, are slowed to a trickle, and a client opening a connection now and then is not.
constexpr double kFullHandshakesBurst = 10;
constexpr double kFullHandshakesRate = 1;
constexpr int kNotSentLowWater = 128 * 1024;

// Memory given back after this many connections closed within one look, or when resident memory stands this far
// above what the open connections and the budgets account for (each connection at kConnectionBytes).
constexpr std::size_t kTrimAfterCloses = 256;
constexpr std::size_t kMemorySlack = 64 * 1024 * 1024;
constexpr std::size_t kConnectionBytes = 64 * 1024;
constexpr auto kMemoryLook = 5s;

struct Entry {
    net::SlotTable::Id id = 0;
    asio::any_io_executor strand;
    // How full the caps were with this connection in (0 to 1): its deadlines shorten with it.
    double fill = 0;
    std::shared_ptr<net::ConnectionSlot> slot = std::make_shared<net::ConnectionSlot>();
};

// Ends a connection as the graceful stop does: at once while it waits for a request, after its current request
// otherwise (HTTP/2: GOAWAY, the streams taken finish). Runs on the connection's own executor.
void end_gracefully(const std::shared_ptr<Entry>& e) {
    e->slot->stopping = true;
    if (e->slot->idle && e->slot->stream) e->slot->stream->close();
    if (e->slot->on_stop) e->slot->on_stop();
}

// The requests of one connection in flight: while one is, the connection never gives way to a newcomer.
struct InFlight {
    std::size_t requests = 0;
};

// Test overrides: "connections=4,per_peer=2,body_budget=1048576,head_ms=1000,idle_ms=1000".
void apply_overrides(TransportLimits& l, std::string_view text) {
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = item.substr(0, eq);
        const std::string value(item.substr(eq + 1));
        char* end = nullptr;
        const unsigned long long v = std::strtoull(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || v == 0) continue;
        if (key == "connections") l.max_connections = v;
        else if (key == "per_peer") l.max_per_peer = v;
        else if (key == "body_budget") l.body_budget = v;
        else if (key == "head_ms") l.first_head_deadline = std::chrono::milliseconds(v);
        else if (key == "idle_ms") l.h2_idle_timeout = std::chrono::milliseconds(v);
        else if (key == "body_rate") l.min_body_rate = v;
        else if (key == "response_budget") l.response_budget = v;
        else if (key == "response_conn") l.response_per_connection = v;
        else if (key == "requests") l.max_requests = v;
        else if (key == "h2_handlers") l.h2_handlers = v;
        else if (key == "stall_ms") l.h2_stall_timeout = std::chrono::milliseconds(v);
        else if (key == "member_reserve") l.member_body_reserve = v;
        else if (key == "handshakes") l.max_handshakes = v;
        else if (key == "handshakes_per_peer") l.handshakes_per_peer = v;
        else if (key == "conn_burst") l.connection_burst = v;
        else if (key == "conn_rate") l.connection_rate = v;
        else if (key == "parked_budget") l.parked_budget = v;
        else if (key == "member_share") l.member_body_share = v;
        else if (key == "member_rate") l.member_body_rate = v;
    }
}
}  // namespace

TransportLimits transport_limits() {
    TransportLimits l;
    rlimit rl{};
    std::size_t files = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        if (rl.rlim_cur < rl.rlim_max) {
            rlimit raised = rl;
            raised.rlim_cur = rl.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
        }
        files = rl.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(rl.rlim_cur);
    }
    // The store, the lock file, the listener, outbound calls and the runtime's own descriptors come out of the
    // reserve; a quarter of the limit, between 32 and 256.
    const std::size_t reserve = std::clamp<std::size_t>(files / 4, 32, 256);
    l.max_connections = std::clamp<std::size_t>(files > reserve ? files - reserve : 0, 8, 4096);
    l.max_per_peer = std::clamp<std::size_t>(l.max_connections / 4, 2, 256);
    l.max_handshakes = std::clamp<std::size_t>(l.max_connections / 4, 2, 512);
    l.handshakes_per_peer = std::clamp<std::size_t>(l.max_handshakes / 8, 2, 64);
    if (const char* o = std::getenv("BRINDLEMOOR_TEST_TRANSPORT_LIMITS")) apply_overrides(l, o);
    return l;
}

namespace net {
SharedLimits::SharedLimits(const TransportLimits& l)
    : bodies(std::make_shared<BodyBudget>(l.body_budget, l.member_body_reserve, l.member_body_share)),
      responses(l.response_budget), response_per_connection(l.response_per_connection), max_requests(l.max_requests),
      h2_handlers(l.h2_handlers), stall_timeout(l.h2_stall_timeout), min_body_rate(l.min_body_rate),
      member_body_rate(l.member_body_rate), parked(l.parked_budget) {}

HttpResponse busy_response() {
    HttpResponse r = text_response(503, "Server busy");
    r.set_header("retry-after", "5");
    return r;
}
}  // namespace net

Result<int> open_listener(const asio::ip::address& host, std::uint16_t port) {
    tcp::endpoint ep(host, port);
    int fd = ::socket(host.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failure(os_error_text(errno));
    auto fail = [fd](int err) {
        ::close(fd);
        return Failure(os_error_text(err));
    };
    // Without it a restart fails for a minute while old connections linger in TIME_WAIT. On Linux it does not
    // let a second live listener share the port.
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(errno);
    if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) return fail(errno);
    if (::listen(fd, kBacklog) != 0) return fail(errno);
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
    return fd;
}

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
    asio::io_context& io;
    HttpServer::ContextPicker pick;
    HttpHandler handler;
    std::shared_ptr<asio::ssl::context> tls;
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    TransportLimits limits;
    std::shared_ptr<net::SharedLimits> shared;
    std::shared_ptr<const HttpServer::MemberCheck> is_member;

    mutable std::mutex m;
    // HTTP connections the graceful stop waits for (an upgraded WebSocket leaves).
    std::unordered_map<net::SlotTable::Id, std::shared_ptr<Entry>> entries;
    // Every open connection, from the accept to the end of its task (WebSockets included).
    net::SlotTable slots;
    std::size_t closed_since_trim = 0;
    bool stopping = false;
    std::optional<std::chrono::milliseconds> limit;
    asio::steady_timer memory_tick{strand};
    // New connections per peer on the TLS road, where the server faces its clients; touched by the accept loop
    // only. Behind a reverse proxy (the plain road) every connection is the proxy's, which limits its clients.
    std::optional<net::ConnectionRate> rate;
    // The lower rate while the handshake cap is full; touched by the accept loop only.
    std::optional<net::ConnectionRate> full_rate;

    State(asio::io_context& io_, HttpServer::ContextPicker p, HttpHandler h, std::shared_ptr<asio::ssl::context> t,
          TransportLimits l, HttpServer::MemberCheck member)
        : io(io_), pick(std::move(p)), handler(std::move(h)), tls(std::move(t)), strand(asio::make_strand(io_)),
          acceptor(strand), limits(l), shared(std::make_shared<net::SharedLimits>(l)),
          is_member(std::make_shared<const HttpServer::MemberCheck>(std::move(member))),
          slots(net::SlotCaps{l.max_connections, l.max_per_peer, l.max_handshakes, l.handshakes_per_peer}) {
        if (tls) {
            rate.emplace(static_cast<double>(l.connection_burst), static_cast<double>(l.connection_rate));
            full_rate.emplace(kFullHandshakesBurst, kFullHandshakesRate);
        }
    }

    static std::shared_ptr<asio::ssl::context> wrap(const std::shared_ptr<const TlsConfig>& config) {
        if (!config) return nullptr;
        // The Asio context takes one reference of its own on the library context.
        SSL_CTX* native = native_ssl_context(*config);
        SSL_CTX_up_ref(native);
        return std::make_shared<asio::ssl::context>(native);
    }

    // A slot for a new connection and its place in the stop's bookkeeping; the connections that give way to it
    // are closed (unproven ones cut, idle ones ended as the stop ends them). Null when nothing that could give
    // way holds a cap it needs, or the stop has begun.
    std::shared_ptr<Entry> admit(const asio::ip::address& peer, asio::any_io_executor ex,
                                 std::chrono::steady_clock::time_point now) {
        std::vector<std::shared_ptr<Entry>> evicted, retired;
        std::shared_ptr<Entry> e;
        {
            std::lock_guard<std::mutex> g(m);
            if (stopping) return nullptr;
            auto a = slots.admit(peer, tls ? net::SlotTable::Stage::handshake : net::SlotTable::Stage::awaiting_head,
                                 now);
            if (!a.id) return nullptr;
            for (auto id : a.evicted)
                if (auto it = entries.find(id); it != entries.end()) evicted.push_back(it->second);
            for (auto id : a.retired)
                if (auto it = entries.find(id); it != entries.end()) retired.push_back(it->second);
            e = std::make_shared<Entry>();
            e->id = a.id;
            e->strand = std::move(ex);
            e->fill = a.fill;
            entries.emplace(a.id, e);
        }
        for (auto& old : evicted)
            asio::post(old->strand, [old] {
                old->slot->cut = true;
                if (old->slot->stream) old->slot->stream->close();
            });
        for (auto& old : retired) asio::post(old->strand, [old] { end_gracefully(old); });
        return e;
    }
    // The connection moved on (handshake done, a request in flight or not); false when it gave way meanwhile.
    bool advance(net::SlotTable::Id id, net::SlotTable::Stage stage) {
        std::lock_guard<std::mutex> g(m);
        return slots.advance(id, stage);
    }
    void release(net::SlotTable::Id id) {
        std::lock_guard<std::mutex> g(m);
        entries.erase(id);
        slots.release(id);
        ++closed_since_trim;
    }
    // An admitted member socket leaves the stop's bookkeeping and its peer's share, and stays in the total.
    void upgraded(net::SlotTable::Id id) {
        std::lock_guard<std::mutex> g(m);
        entries.erase(id);
        slots.leave_peer(id);
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> g(m);
        return entries.size();
    }
    bool handshakes_full() const {
        std::lock_guard<std::mutex> g(m);
        return slots.handshakes_full();
    }
    std::vector<std::shared_ptr<Entry>> snapshot() const {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::shared_ptr<Entry>> v;
        for (auto& [k, e] : entries) v.push_back(e);
        return v;
    }

    // The wait between requests for a connection, shortened as the caps fill; an HTTP/1.1 connection asks it as
    // it begins to wait, and is idle from then on.
    std::chrono::milliseconds idle_time(net::SlotTable::Id id, bool between_requests, std::chrono::milliseconds full) {
        std::lock_guard<std::mutex> g(m);
        if (between_requests) slots.advance(id, net::SlotTable::Stage::idle);
        return net::scaled_deadline(full, slots.fill(id));
    }

    // One request as the connection's handler takes it: the connection has a request in flight (its first proves
    // it) until the handler returns (HTTP/2) or the connection waits for its next head (HTTP/1.1), and a request
    // with a bearer token can prove a member for the body budget.
    static asio::awaitable<HttpResponse> handle_one(std::shared_ptr<State> self, net::SlotTable::Id id,
                                                     std::shared_ptr<InFlight> flight, HttpRequest& req) {
        if (flight->requests++ == 0) self->advance(id, net::SlotTable::Stage::busy);
        struct Returned {
            InFlight& f;
            ~Returned() { --f.requests; }
        } returned{*flight};
        if (const std::string* auth = req.header("authorization"); auth && req.body)
            req.body->set_member_proof([check = self->is_member, value = *auth] { return (*check)(value); });
        auto response = self->handler(req);
        co_return co_await std::move(response);
    }

    HttpHandler connection_handler(net::SlotTable::Id id) {
        auto flight = std::make_shared<InFlight>();
        return [self = shared_from_this(), id, flight](HttpRequest& req) { return handle_one(self, id, flight, req); };
    }

    asio::awaitable<void> connection(std::shared_ptr<Entry> e, tcp::socket sock, asio::ip::address peer) {
        // The frame may be destroyed by the I/O context's destructor after everything else let go of the
        // state (a WebSocket still open at the stop): the release must keep the state alive itself.
        struct Release {
            std::shared_ptr<State> s;
            net::SlotTable::Id id;
            ~Release() { s->release(id); }
        } release_on_exit{shared_from_this(), e->id};
        const auto id = e->id;
        e->slot->limits = shared;
        e->slot->peer = peer;
        e->slot->first_head_deadline =
            std::chrono::steady_clock::now() + net::scaled_deadline(limits.first_head_deadline, e->fill);
        e->slot->h2_idle_timeout = limits.h2_idle_timeout;
        if (e->slot->cut) co_return;
        std::optional<net::AnyStream> stream;
        if (tls) {
            stream.emplace(net::make_tcp_stream(std::move(sock)));
            // Reachable by an eviction and by the stop while the handshake runs.
            e->slot->stream = &*stream;
            const auto handshake_limit = net::scaled_deadline(
                std::min<std::chrono::milliseconds>(kTlsHandshakeLimit, limits.first_head_deadline), e->fill);
            // Past its ClientHello a handshake gives way only after those still waiting for theirs.
            std::function<void()> hello = [this, id] { advance(id, net::SlotTable::Stage::second_flight); };
            auto handshake = net::tls_accept(*stream, *tls, handshake_limit, std::move(hello));
            Status done = co_await std::move(handshake);
            e->slot->stream = nullptr;
            // Failed or too slow: dropped without a reply.
            if (!done || e->slot->cut || !advance(id, net::SlotTable::Stage::awaiting_head)) co_return;
        } else {
            stream.emplace(net::make_tcp_stream(std::move(sock)));
        }
        // HTTP/2 when the client opens with its connection preface (as it does after choosing "h2" in ALPN, or
        // with prior knowledge on the plain road), HTTP/1.1 otherwise.
        std::string preread;
        auto h2 = co_await net::sniff_http2_preface(*stream, preread, *e->slot);
        if (!h2 || e->slot->cut) co_return;
        // The protocol ALPN agreed is the only one spoken on the connection.
        const std::string alpn = stream->alpn();
        if ((*h2 && alpn == "http/1.1") || (!*h2 && alpn == "h2")) {
            stream->close();
            co_return;
        }
        const HttpHandler handle = connection_handler(id);
        e->slot->idle_time = [self = shared_from_this(), id, between_requests = !*h2](std::chrono::milliseconds full) {
            return self->idle_time(id, between_requests, full);
        };
        if (*h2) {
            // Idle once no handler runs and every response is sent: a connection sending a file is busy.
            e->slot->quiet = [self = shared_from_this(), id] { self->advance(id, net::SlotTable::Stage::idle); };
            co_await net::serve_http2(std::move(*stream), std::move(preread), handle, e->slot);
            co_return;
        }
        co_await net::serve_http1(std::move(*stream), std::move(preread), handle, e->slot,
                                  [this, id] { upgraded(id); });
    }

    // How long the accept loop pauses after a failed accept: none for a connection its client already gave up
    // (a reset flood must not delay everybody else's handshakes), a while when the system is out of descriptors
    // or memory.
    std::optional<std::chrono::milliseconds> accept_pause(const boost::system::error_code& ec) const {
        if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
            ec == asio::error::connection_aborted)
            return std::nullopt;
        if (tls) return 50ms;
        return 1000ms;
    }

    // Serves one accepted descriptor, or closes it at once when no slot can be had. The descriptor becomes an Asio
    // socket (registered with the reactor) only once it has a slot: a connection refused costs the accept and the
    // close, no more. False once the stop has begun.
    bool take(int fd, const tcp::endpoint& remote) {
        const auto peer = remote.address();
        const auto now = std::chrono::steady_clock::now();
        // Past its rate a peer's connection is reset: no TLS, no slot. Only the flooding peer's connections are
        // refused; the accept loop goes on with everybody else's at once.
        if (rate && (!rate->allow(peer, now) || (handshakes_full() && !full_rate->allow(peer, now)))) {
            const ::linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
            return true;
        }
        // Over a cap the connection is closed at once, unread: a client holding many connections open must not
        // take the descriptors everyone else needs.
        auto e = admit(peer, connection_executor(), now);
        if (!e) {
            ::close(fd);
            std::lock_guard<std::mutex> g(m);
            return !stopping;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The kernel takes at most this much not yet sent for a connection (it would otherwise take megabytes for
        // a peer that does not read, sent from files piece by piece or not); what is in flight is not limited.
        const int lowat = kNotSentLowWater;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
        boost::system::error_code ec;
        tcp::socket sock(e->strand);
        sock.assign(remote.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            release(e->id);
            return true;
        }
        auto ex = e->strand;
        asio::co_spawn(ex, connection(std::move(e), std::move(sock), peer), [](std::exception_ptr) {});
        return true;
    }

    // Gives memory back to the system after connections closed in numbers, or when resident memory stands far
    // above what the open connections and the budgets account for: after an attack the allocator would keep
    // the pages its connections used for as long as the process lives.
    asio::awaitable<void> memory_watch() {
        auto& tick = memory_tick;
        const std::size_t baseline = resident_bytes();
        std::size_t after_last_trim = baseline;
        for (;;) {
            tick.expires_after(kMemoryLook);
            co_await tick.async_wait(tuple_awaitable);
            std::size_t closed = 0, open = 0;
            {
                std::lock_guard<std::mutex> g(m);
                if (stopping) break;
                closed = std::exchange(closed_since_trim, 0);
                open = slots.open();
            }
            const std::size_t rss = resident_bytes();
            const std::size_t accounted = baseline + open * kConnectionBytes + shared->bodies->used() +
                                          shared->responses.used() + kMemorySlack;
            const bool many_closed = closed >= kTrimAfterCloses;
            const bool far_above = rss > accounted && rss > after_last_trim + kMemorySlack / 4;
            if (!many_closed && !far_above) continue;
            return_free_memory();
            after_last_trim = resident_bytes();
        }
    }

    // A connection's own executor. A picked context is run by one thread, which already keeps each connection's
    // work in order; the listener's own context may be run by several, so its connections get a strand.
    asio::any_io_executor connection_executor() {
        if (pick) return pick().get_executor();
        return asio::make_strand(io);
    }

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        asio::co_spawn(strand, memory_watch(), [self](std::exception_ptr) {});
        asio::steady_timer pause(strand);
        boost::system::error_code nb;
        acceptor.non_blocking(true, nb);
        for (;;) {
            auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, tuple_awaitable);
            {
                std::lock_guard<std::mutex> g(m);
                if (stopping) break;
            }
            if (ec && !acceptor.is_open()) break;
            // Empty the queue while here: each wait for the next accept goes behind every other task of the I/O
            // threads.
            bool stopped = false;
            std::optional<std::chrono::milliseconds> failed;
            for (int i = 0; i < kAcceptBatch && !stopped; ++i) {
                tcp::endpoint remote;
                socklen_t len = static_cast<socklen_t>(remote.capacity());
                const int fd = ::accept4(acceptor.native_handle(), remote.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                    failed = accept_pause(boost::system::error_code(errno, boost::system::system_category()));
                    if (failed) break;
                    continue;
                }
                remote.resize(len);
                stopped = !take(fd, remote);
            }
            if (stopped) break;
            if (failed) {
                pause.expires_after(*failed);
                co_await pause.async_wait(tuple_awaitable);
            }
        }
        boost::system::error_code ig;
        acceptor.close(ig);

        std::optional<std::chrono::steady_clock::time_point> deadline;
        {
            std::lock_guard<std::mutex> g(m);
            if (limit) deadline = std::chrono::steady_clock::now() + *limit;
        }
        // Draining: poll the open count; it only shrinks from here on.
        while (count() > 0) {
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                for (auto& e : snapshot())
                    asio::post(e->strand, [e] {
                        if (e->slot->stream) e->slot->stream->close();
                    });
                break;
            }
            pause.expires_after(20ms);
            co_await pause.async_wait(tuple_awaitable);
        }
    }

    void request_stop(std::optional<std::chrono::milliseconds> lim) {
        std::vector<std::shared_ptr<Entry>> open;
        {
            std::lock_guard<std::mutex> g(m);
            if (stopping) return;
            stopping = true;
            limit = lim;
            for (auto& [k, e] : entries) open.push_back(e);
        }
        asio::post(strand, [self = shared_from_this()] {
            boost::system::error_code ig;
            self->acceptor.close(ig);
            self->memory_tick.cancel();
        });
        for (auto& e : open) asio::post(e->strand, [e] { end_gracefully(e); });
    }
};

HttpServer::HttpServer(asio::io_context& io, HttpHandler handler, std::shared_ptr<const TlsConfig> tls,
                       TransportLimits limits, ContextPicker connection_context, MemberCheck is_member)
    : s_(std::make_shared<State>(io, std::move(connection_context), std::move(handler), State::wrap(tls), limits,
                                 std::move(is_member))) {}

HttpServer::~HttpServer() = default;

Status HttpServer::adopt(int fd, const asio::ip::address& host) {
    boost::system::error_code ec;
    s_->acceptor.assign(host.is_v6() ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return Failure(ec.message());
    }
    return success();
}

asio::awaitable<void> HttpServer::run() { return s_->run(); }

asio::any_io_executor HttpServer::executor() const { return s_->strand; }

void HttpServer::request_stop(std::optional<std::chrono::milliseconds> limit) { s_->request_stop(limit); }

std::size_t HttpServer::open_connections() const { return s_->count(); }

}  // namespace bm
