// Accept loops of both roads, the per-connection tasks and the graceful stop.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_server.hpp"
#include "net/shares/accept_gate.hpp"
#include "net/shares/locked.hpp"
#include "net/internal/accept_loop.hpp"
#include "net/internal/limits.hpp"
#include "net/internal/listener_entry.hpp"
#include "net/internal/transport.hpp"
#include "net/tls_config.hpp"

namespace bm {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kTlsHandshakeLimit = 10s;
// While every handshake place is taken, each peer may open this many new connections at once and this many a
// second after that on the TLS road (beside its usual rate), not counting those whose handshake completed:
// strangers churning handshakes from many addresses, each within its own rate, are slowed to a trickle, and a
// client whose handshakes complete is not.
constexpr double kFullHandshakesBurst = 4;
constexpr double kFullHandshakesRate = 1;
constexpr int kNotSentLowWater = 128 * 1024;
using Entry = net::ListenerEntry;
using net::end_gracefully;
using net::InFlight;
}  // namespace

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

    // What the accept loop, the connections and the stop share.
    struct Books {
        explicit Books(net::SlotCaps caps) : slots(caps) {}
        // HTTP connections the graceful stop waits for (an upgraded WebSocket leaves).
        std::unordered_map<net::SlotTable::Id, std::shared_ptr<Entry>> entries;
        // Every open connection, from the accept to the end of its task (WebSockets included).
        net::SlotTable slots;
        std::size_t closed_since_trim = 0;
        bool stopping = false;
        std::optional<std::chrono::milliseconds> limit;
    };
    net::Locked<Books> books;
    asio::steady_timer memory_tick{strand};
    // New connections per peer (see rated()); touched on the accept loop's strand only.
    net::ConnectionRate rate;
    // The lower rate while the handshake cap is full, for connections whose handshakes do not complete (each
    // completed handshake gives its token back); touched on the accept loop's strand only.
    std::optional<net::ConnectionRate> full_rate;
    // The ledger's refusals at accept (the plain road's rates peers above their share); the accept loop's only.
    net::AcceptGate gate;
    // Wakes the accept loop's strand when a connection held past its peer's rate has its turn.
    asio::steady_timer room_timer{strand};

    State(asio::io_context& io_, HttpServer::ContextPicker p, HttpHandler h, std::shared_ptr<asio::ssl::context> t,
          TransportLimits l, HttpServer::MemberCheck member)
        : io(io_), pick(std::move(p)), handler(std::move(h)), tls(std::move(t)), strand(asio::make_strand(io_)),
          acceptor(strand), limits(l), shared(std::make_shared<net::SharedLimits>(l)),
          is_member(std::make_shared<const HttpServer::MemberCheck>(std::move(member))),
          books(net::SlotCaps{l.max_connections, l.max_per_peer, l.max_handshakes, l.handshakes_per_peer}),
          rate(static_cast<double>(l.connection_burst), static_cast<double>(l.connection_rate)), gate(!tls) {
        if (tls) full_rate.emplace(kFullHandshakesBurst, kFullHandshakesRate);
    }

    static std::shared_ptr<asio::ssl::context> wrap(const std::shared_ptr<const TlsConfig>& config) {
        if (!config) return nullptr;
        // The Asio context takes one reference of its own on the library context.
        SSL_CTX* native = native_ssl_context(*config);
        SSL_CTX_up_ref(native);
        return std::make_shared<asio::ssl::context>(native);
    }

    // A slot for a new connection, its place in the stop's bookkeeping and in the ledger; the connections that
    // give way to it are closed (unproven ones cut, idle ones ended as the stop ends them). Null when the ledger
    // refuses its peer, when nothing that could give way holds a cap it needs, or once the stop has begun.
    std::shared_ptr<Entry> admit(const asio::ip::address& peer, asio::any_io_executor ex,
                                 std::chrono::steady_clock::time_point now) {
        std::vector<std::shared_ptr<Entry>> evicted, retired;
        auto e = std::make_shared<Entry>();
        double cost_fill = 0;
        {
            auto costs = shared->costs.lock();
            if (!gate.admits(*costs, peer, now)) return nullptr;
            cost_fill = costs->fill();
        }
        {
            auto b = books.lock();
            if (b->stopping) return nullptr;
            auto a = b->slots.admit(peer, tls ? net::SlotTable::Stage::handshake : net::SlotTable::Stage::awaiting_head,
                                    now);
            if (!a.id) return nullptr;
            for (auto id : a.evicted)
                if (auto it = b->entries.find(id); it != b->entries.end()) evicted.push_back(it->second);
            for (auto id : a.retired)
                if (auto it = b->entries.find(id); it != b->entries.end()) retired.push_back(it->second);
            e->id = a.id;
            e->strand = std::move(ex);
            e->fill = std::max(a.fill, cost_fill);
            b->entries.emplace(a.id, e);
        }
        e->cost = shared->costs.lock()->open(peer, net::kConnectionCost + (tls ? net::kTlsCost : 0));
        if (!tls) unproven(e->cost, true);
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
        return books.lock()->slots.advance(id, stage, std::chrono::steady_clock::now());
    }
    void release(net::SlotTable::Id id, net::Ledger::Id cost) {
        shared->costs.lock()->close(cost);
        auto b = books.lock();
        b->entries.erase(id);
        b->slots.release(id);
        ++b->closed_since_trim;
    }
    // An admitted member socket leaves the stop's bookkeeping and its peer's share, and stays in the total.
    void upgraded(net::SlotTable::Id id, net::Ledger::Id cost) {
        unproven(cost, false);
        auto b = books.lock();
        b->entries.erase(id);
        b->slots.leave_peer(id);
    }
    std::size_t count() const {
        return books.with([](const Books& b) { return b.entries.size(); });
    }
    bool stopping() const {
        return books.with([](const Books& b) { return b.stopping; });
    }
    bool handshakes_full() const {
        return books.with([](const Books& b) { return b.slots.handshakes_full(); });
    }
    std::vector<std::shared_ptr<Entry>> snapshot() const {
        return books.with([](const Books& b) {
            std::vector<std::shared_ptr<Entry>> v;
            for (auto& [k, e] : b.entries) v.push_back(e);
            return v;
        });
    }

    // Charges a connection kUnprovenCost (see there), or no longer; the ledger's fill.
    double unproven(net::Ledger::Id cost, bool still) {
        auto costs = shared->costs.lock();
        costs->charge(cost, net::Ledger::Part::unproven, still ? net::kUnprovenCost : 0);
        return costs->fill();
    }

    // The wait between requests for a connection, shortened as the caps fill; an HTTP/1.1 connection asks it as
    // it begins to wait, and is idle (and proven) from then on.
    std::chrono::milliseconds idle_time(net::SlotTable::Id id, net::Ledger::Id cost, bool between_requests,
                                        std::chrono::milliseconds full) {
        const double cost_fill = between_requests ? unproven(cost, false) : shared->costs.lock()->fill();
        auto b = books.lock();
        if (between_requests) b->slots.advance(id, net::SlotTable::Stage::idle, std::chrono::steady_clock::now());
        return net::scaled_deadline(full, std::max(b->slots.fill(id), cost_fill));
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
            net::Ledger::Id cost;
            ~Release() { s->release(id, cost); }
        } release_on_exit{shared_from_this(), e->id, e->cost};
        const auto id = e->id;
        e->slot->limits = shared;
        e->slot->peer = peer;
        e->slot->cost = e->cost;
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
            unproven(e->cost, true);
            asio::post(strand, [self = shared_from_this(), peer] {
                self->full_rate->give_back(peer, std::chrono::steady_clock::now());
            });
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
        e->slot->idle_time = [self = shared_from_this(), id, cost = e->cost,
                              between_requests = !*h2](std::chrono::milliseconds full) {
            return self->idle_time(id, cost, between_requests, full);
        };
        if (*h2) {
            // Idle once no handler runs and every response is sent: a connection sending a file is busy.
            e->slot->quiet = [self = shared_from_this(), id, cost = e->cost] {
                self->advance(id, net::SlotTable::Stage::idle);
                self->unproven(cost, false);
            };
            co_await net::serve_http2(std::move(*stream), std::move(preread), handle, e->slot);
            co_return;
        }
        co_await net::serve_http1(std::move(*stream), std::move(preread), handle, e->slot,
                                  [this, id, cost = e->cost] { upgraded(id, cost); });
    }

    static void reset(int fd) {
        const ::linger at_once{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
        ::close(fd);
    }

    // Past its rate a peer's connection waits its turn when that comes soon, and is reset otherwise: no TLS, no
    // slot. Only the flooding peer's connections are refused; the accept loop goes on with everybody else's at once.
    bool take(int fd, const tcp::endpoint& remote) {
        const auto now = std::chrono::steady_clock::now();
        if (rated(remote.address()) && !rate.allow(remote.address(), now)) {
            if (!rate.hold(fd, remote.address(), remote.port(), now)) reset(fd);
            else look_at_room(now);
            return true;
        }
        return serve(fd, remote, now);
    }
    // On the TLS road, where the server faces its clients, every new connection counts against its peer's rate.
    // On the plain road every connection is the reverse proxy's, which limits its clients; there only a newcomer
    // that can only take the place of one of its own peer's counts: a client that reconnects at once whenever it
    // gives way cannot churn its peer's connections (a neighbour's behind the same address) faster than the rate.
    bool rated(const asio::ip::address& peer) const {
        return tls || books.with([&](const Books& b) { return b.slots.displaces_own(peer); });
    }

    // Serves the held connections whose turn came, resets those that waited too long, and sets the wake-up for the
    // next turn. On the accept loop's strand.
    void look_at_room(std::chrono::steady_clock::time_point now) {
        auto due = rate.due(now);
        for (const auto& held : due.late) reset(held.fd);
        for (const auto& held : due.served) serve(held.fd, tcp::endpoint(held.peer, held.port), now);
        const auto next = rate.next(now);
        if (!next) return;
        room_timer.expires_at(*next);
        room_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->look_at_room(std::chrono::steady_clock::now());
        });
    }

    // Serves one accepted descriptor within its peer's rate, or closes it at once when no slot can be had. The
    // descriptor becomes an Asio socket (registered with the reactor) only once it has a slot: a connection refused
    // costs the accept and the close, no more. False once the stop has begun.
    bool serve(int fd, const tcp::endpoint& remote, std::chrono::steady_clock::time_point now) {
        const auto peer = remote.address();
        if (tls && handshakes_full() && !full_rate->allow(peer, now)) {
            reset(fd);
            return true;
        }
        // Over a cap the connection is closed at once, unread: a client holding many connections open must not
        // take the descriptors everyone else needs.
        auto e = admit(peer, connection_executor(), now);
        if (!e) {
            ::close(fd);
            return !stopping();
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
            release(e->id, e->cost);
            return true;
        }
        auto ex = e->strand;
        asio::co_spawn(ex, connection(std::move(e), std::move(sock), peer), [](std::exception_ptr) {});
        return true;
    }

    // Closed connections since the last look; nothing once the stop has begun.
    std::optional<std::size_t> closed_since_look() {
        auto b = books.lock();
        if (b->stopping) return std::nullopt;
        return std::exchange(b->closed_since_trim, 0);
    }
    std::size_t accounted() const {
        return shared->costs.lock()->total() + shared->bodies->used() + shared->responses.used();
    }

    // A connection's own executor. A picked context is run by one thread, which already keeps each connection's
    // work in order; the listener's own context may be run by several, so its connections get a strand.
    asio::any_io_executor connection_executor() {
        if (pick) return pick().get_executor();
        return asio::make_strand(io);
    }

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        asio::co_spawn(strand,
                       net::watch_memory(memory_tick, [self] { return self->closed_since_look(); },
                                         [self] { return self->accounted(); }),
                       [self](std::exception_ptr) {});
        // Out of descriptors or memory, accepting pauses a while.
        co_await net::accept_until_stopped(
            acceptor, {[this](int fd, const tcp::endpoint& remote) { return take(fd, remote); },
                       [this] { return stopping(); }, tls ? 50ms : 1000ms});
        boost::system::error_code ig;
        acceptor.close(ig);

        asio::steady_timer pause(strand);
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (auto limit = books.with([](const Books& b) { return b.limit; }))
            deadline = std::chrono::steady_clock::now() + *limit;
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
            auto b = books.lock();
            if (b->stopping) return;
            b->stopping = true;
            b->limit = lim;
            for (auto& [k, e] : b->entries) open.push_back(e);
        }
        asio::post(strand, [self = shared_from_this()] {
            boost::system::error_code ig;
            self->acceptor.close(ig);
            self->memory_tick.cancel();
            self->room_timer.cancel();
            for (const auto& held : self->rate.release_all()) reset(held.fd);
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
