// Accept loops of both roads, the per-connection tasks and the graceful stop.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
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

#include "net/http_server.hpp"
#include "net/internal/transport.hpp"
#include "net/tls_config.hpp"

namespace bm {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr auto kTlsHandshakeLimit = 10s;
constexpr int kBacklog = 128;

struct Entry {
    asio::any_io_executor strand;
    std::shared_ptr<net::ConnectionSlot> slot = std::make_shared<net::ConnectionSlot>();
};
}  // namespace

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
    HttpHandler handler;
    std::shared_ptr<asio::ssl::context> tls;
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;

    mutable std::mutex m;
    std::unordered_map<Entry*, std::shared_ptr<Entry>> entries;
    bool stopping = false;
    std::optional<std::chrono::milliseconds> limit;

    State(asio::io_context& io_, HttpHandler h, std::shared_ptr<asio::ssl::context> t)
        : io(io_), handler(std::move(h)), tls(std::move(t)), strand(asio::make_strand(io_)), acceptor(strand) {}

    static std::shared_ptr<asio::ssl::context> wrap(const std::shared_ptr<const TlsConfig>& config) {
        if (!config) return nullptr;
        // The Asio context takes one reference of its own on the library context.
        SSL_CTX* native = native_ssl_context(*config);
        SSL_CTX_up_ref(native);
        return std::make_shared<asio::ssl::context>(native);
    }

    // Registers a new connection; false when the stop has begun (the connection is then not served).
    bool enter(const std::shared_ptr<Entry>& e) {
        std::lock_guard<std::mutex> g(m);
        if (stopping) return false;
        entries.emplace(e.get(), e);
        return true;
    }
    void leave(Entry* e) {
        std::lock_guard<std::mutex> g(m);
        entries.erase(e);
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> g(m);
        return entries.size();
    }
    std::vector<std::shared_ptr<Entry>> snapshot() const {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::shared_ptr<Entry>> v;
        for (auto& [k, e] : entries) v.push_back(e);
        return v;
    }

    asio::awaitable<void> connection(std::shared_ptr<Entry> e, tcp::socket sock) {
        struct Leave {
            State* s;
            Entry* e;
            ~Leave() { s->leave(e); }
        } leave_on_exit{this, e.get()};
        auto self = shared_from_this();
        std::optional<net::AnyStream> stream;
        if (tls) {
            auto r = co_await net::tls_accept(std::move(sock), *tls, kTlsHandshakeLimit);
            if (!r) co_return;  // failed or too slow: dropped without a reply
            stream.emplace(std::move(r).value());
        } else {
            stream.emplace(net::make_tcp_stream(std::move(sock)));
        }
        // HTTP/2 when the client opens with its connection preface (as it does after choosing "h2" in ALPN, or
        // with prior knowledge on the plain road), HTTP/1.1 otherwise.
        std::string preread;
        auto h2 = co_await net::sniff_http2_preface(*stream, preread, *e->slot);
        if (!h2) co_return;
        if (*h2) {
            co_await net::serve_http2(std::move(*stream), std::move(preread), handler, e->slot);
            co_return;
        }
        co_await net::serve_http1(std::move(*stream), std::move(preread), handler, e->slot,
                                  [this, raw = e.get()] { leave(raw); });
    }

    // How long the accept loop pauses after a failed accept.
    std::optional<std::chrono::milliseconds> accept_pause(const boost::system::error_code& ec) const {
        if (tls) return 50ms;
        if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
            ec == asio::error::connection_aborted)
            return std::nullopt;
        return 1000ms;
    }

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        asio::steady_timer pause(strand);
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(io), tuple_awaitable);
            {
                std::lock_guard<std::mutex> g(m);
                if (stopping) break;
            }
            if (ec) {
                if (!acceptor.is_open()) break;
                if (auto p = accept_pause(ec)) {
                    pause.expires_after(*p);
                    co_await pause.async_wait(tuple_awaitable);
                }
                continue;
            }
            boost::system::error_code ig;
            sock.set_option(tcp::no_delay(true), ig);
            auto e = std::make_shared<Entry>();
            e->strand = sock.get_executor();
            if (!enter(e)) break;
            auto ex = e->strand;
            asio::co_spawn(ex, connection(std::move(e), std::move(sock)), [](std::exception_ptr) {});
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
        });
        for (auto& e : open)
            asio::post(e->strand, [e] {
                e->slot->stopping = true;
                if (e->slot->idle && e->slot->stream) e->slot->stream->close();
                if (e->slot->on_stop) e->slot->on_stop();
            });
    }
};

HttpServer::HttpServer(asio::io_context& io, HttpHandler handler, std::shared_ptr<const TlsConfig> tls)
    : s_(std::make_shared<State>(io, std::move(handler), State::wrap(tls))) {}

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
