// The only translation unit that instantiates Asio's SSL stream operations.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/internal/transport.hpp"

namespace bm::net {
using tcp = asio::ip::tcp;

namespace {

// Closes the socket when the time runs out. Setting and clearing a deadline touches no timer while the armed
// wait ends no later than the new deadline: the wait, when it fires, looks at the deadline then in force. So a
// request costs no timer cancellations (each would be one more hand-over to an I/O thread). A firing that was
// already queued when the stream went away must not touch it, hence the shared "alive" flag (timer and stream
// share one strand).
struct Deadline {
    using Clock = std::chrono::steady_clock;
    asio::steady_timer t;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    Clock::time_point due = Clock::time_point::max();
    bool armed = false;
    explicit Deadline(asio::any_io_executor ex) : t(ex) {}
    ~Deadline() { *alive = false; }
    template <class Sock>
    void arm(std::chrono::steady_clock::duration d, Sock& sock) {
        due = Clock::now() + d;
        if (armed && t.expiry() <= due) return;
        t.expires_at(due);  // a wait still pending ends as aborted and leaves the deadline alone
        wait(sock);
    }
    template <class Sock>
    void wait(Sock& sock) {
        armed = true;
        t.async_wait([this, &sock, alive = alive](error_code ec) {
            if (ec || !*alive) return;
            armed = false;
            if (due == Clock::time_point::max()) return;
            if (Clock::now() >= due) {
                error_code ig;
                sock.close(ig);
                return;
            }
            t.expires_at(due);
            wait(sock);
        });
    }
    void disarm() { due = Clock::time_point::max(); }
};

std::atomic<std::uint64_t> socket_sends{0};

error_code last_error() { return error_code(errno, asio::error::get_system_category()); }

// Completes an operation from its initiation: never inline, so the caller's frame is gone first, as with Asio's own.
void post_completion(const asio::any_io_executor& ex, IoHandler h, error_code ec, std::size_t n) {
    asio::post(ex, asio::append(std::move(h), ec, n));
}
// Completes an operation from one of its own completions (already on the stream's thread).
void dispatch_completion(const asio::any_io_executor& ex, IoHandler h, error_code ec, std::size_t n) {
    asio::dispatch(ex, asio::append(std::move(h), ec, n));
}

// Where a gathered write stands in its caller's list of buffers.
struct Gather {
    std::span<const asio::const_buffer> bufs;
    std::size_t index = 0, offset = 0;
    std::size_t total = 0;  // bytes taken so far
    explicit Gather(std::span<const asio::const_buffer> b) : bufs(b) { skip_empty(); }
    bool done() const { return index == bufs.size(); }
    void skip_empty() {
        while (index < bufs.size() && offset == bufs[index].size()) {
            ++index;
            offset = 0;
        }
    }
    void consume(std::size_t n) {
        total += n;
        while (n > 0) {
            const std::size_t here = std::min(n, bufs[index].size() - offset);
            offset += here;
            n -= here;
            skip_empty();
        }
    }
    // Up to `max` iovecs from where the write stands.
    std::size_t fill(iovec* iov, std::size_t max) const {
        std::size_t n = 0;
        for (std::size_t i = index; i < bufs.size() && n < max; ++i) {
            const std::size_t skip = i == index ? offset : 0;
            if (bufs[i].size() == skip) continue;
            iov[n].iov_base = const_cast<char*>(static_cast<const char*>(bufs[i].data()) + skip);
            iov[n].iov_len = bufs[i].size() - skip;
            ++n;
        }
        return n;
    }
};

// One sendmsg of as much of `g` as one call takes, through an iovec array shared by the I/O thread's connections.
// The byte count, or -1 with errno set.
ssize_t send_gathered(int fd, const Gather& g) {
    static thread_local std::array<iovec, IOV_MAX> iov;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = g.fill(iov.data(), iov.size());
    for (;;) {
        socket_sends.fetch_add(1, std::memory_order_relaxed);
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

struct TcpImpl final : AnyStream::Impl {
    tcp::socket s;
    Deadline dl;
    explicit TcpImpl(tcp::socket so) : s(std::move(so)), dl(s.get_executor()) {}
    asio::any_io_executor executor() override { return s.get_executor(); }
    void read_some(asio::mutable_buffer b, IoHandler h) override { s.async_read_some(b, std::move(h)); }
    void write_some(std::span<const asio::const_buffer> bufs, IoHandler h) override {
        // Most writes fit the socket's buffer at once; only one that must wait keeps a copy of the list.
        const ssize_t n = send_gathered(s.native_handle(), Gather(bufs));
        if (n >= 0) return post_completion(s.get_executor(), std::move(h), {}, static_cast<std::size_t>(n));
        if (!would_block()) return post_completion(s.get_executor(), std::move(h), last_error(), 0);
        s.async_write_some(std::vector<asio::const_buffer>(bufs.begin(), bufs.end()), std::move(h));
    }
    void write_all(std::span<const asio::const_buffer> bufs, std::chrono::steady_clock::duration limit,
                   IoHandler h) override {
        dl.arm(limit, s);
        write_step(Gather(bufs), limit, std::move(h), true);
    }
    // Sends until the list is done or the socket is full, then waits for room. `this` is touched after a wait
    // only when it succeeded: the socket (so the stream) still exists.
    void write_step(Gather g, std::chrono::steady_clock::duration limit, IoHandler h, bool initiating) {
        error_code ec;
        while (!g.done()) {
            const ssize_t n = send_gathered(s.native_handle(), g);
            if (n > 0) {
                g.consume(static_cast<std::size_t>(n));
                dl.arm(limit, s);
                continue;
            }
            if (n < 0 && would_block()) {
                auto slot = asio::get_associated_cancellation_slot(h);
                s.async_wait(tcp::socket::wait_write,
                             asio::bind_cancellation_slot(slot, [this, g, limit, h = std::move(h), ex = s.get_executor(),
                                                                 alive = dl.alive](error_code ec) mutable {
                                 if (!ec) return write_step(g, limit, std::move(h), false);
                                 if (*alive) dl.disarm();
                                 dispatch_completion(ex, std::move(h), ec, g.total);
                             }));
                return;
            }
            ec = n < 0 ? last_error() : asio::error::broken_pipe;
            break;
        }
        dl.disarm();
        if (initiating) post_completion(s.get_executor(), std::move(h), ec, g.total);
        else dispatch_completion(s.get_executor(), std::move(h), ec, g.total);
    }
    void shutdown(Handler h) override {
        error_code ec;
        s.shutdown(tcp::socket::shutdown_send, ec);
        asio::post(s.get_executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    }
    void close() override {
        error_code ec;
        s.close(ec);
    }
    void expires_after(std::chrono::steady_clock::duration d) override { dl.arm(d, s); }
    void expires_never() override { dl.disarm(); }
    std::string alpn() const override { return {}; }
    std::size_t try_write(asio::const_buffer b) override {
        error_code ec;
        if (!s.non_blocking()) s.non_blocking(true, ec);
        if (ec) return 0;
        const std::size_t n = s.write_some(b, ec);
        return ec ? 0 : n;
    }
};

// The most plaintext one TLS record carries.
constexpr std::size_t kTlsRecordBytes = 16 * 1024;

struct TlsImpl final : AnyStream::Impl {
    mutable asio::ssl::stream<tcp::socket> s;
    Deadline dl;
    TlsImpl(tcp::socket so, asio::ssl::context& ctx) : s(std::move(so), ctx), dl(s.get_executor()) {}
    asio::any_io_executor executor() override { return s.get_executor(); }
    void read_some(asio::mutable_buffer b, IoHandler h) override { s.async_read_some(b, std::move(h)); }
    void write_all(std::span<const asio::const_buffer> bufs, std::chrono::steady_clock::duration limit,
                   IoHandler h) override {
        dl.arm(limit, s.next_layer());
        write_step(Gather(bufs), limit, std::move(h));
    }
    void write_step(Gather g, std::chrono::steady_clock::duration limit, IoHandler h) {
        if (g.done()) {
            dl.disarm();
            return post_completion(s.get_executor(), std::move(h), {}, g.total);
        }
        std::array<iovec, AnyStream::kMaxWriteBuffers> iov;
        std::vector<asio::const_buffer> rest;
        for (std::size_t i = 0, n = g.fill(iov.data(), iov.size()); i < n; ++i)
            rest.emplace_back(iov[i].iov_base, iov[i].iov_len);
        write_some(rest, [this, g, limit, h = std::move(h), alive = dl.alive, ex = s.get_executor()](
                             error_code ec, std::size_t n) mutable {
            if (ec) {
                if (*alive) dl.disarm();
                return dispatch_completion(ex, std::move(h), ec, g.total + n);
            }
            g.consume(n);
            dl.arm(limit, s.next_layer());
            write_step(g, limit, std::move(h));
        });
    }
    void write_some(std::span<const asio::const_buffer> list, IoHandler h) override {
        std::vector<asio::const_buffer> v(list.begin(), list.end());
        if (v.size() <= 1) {
            s.async_write_some(std::move(v), std::move(h));
            return;
        }
        // The SSL stream writes only the first buffer of a sequence; Beast hands over many small ones (a frame
        // head, then its payload), so they are joined in a copy. One write of the stream takes at most one record's
        // worth, so no more than that is copied, and the copy goes with the write: a connection that waits for
        // its next message keeps none (a copy kept for the connection's life cost every idle socket up to 64 KiB).
        const std::size_t n = std::min(asio::buffer_size(v), kTlsRecordBytes);
        std::unique_ptr<char[]> copy(new char[n]);
        asio::buffer_copy(asio::buffer(copy.get(), n), v);
        const asio::const_buffer joined(copy.get(), n);
        auto ex = asio::get_associated_executor(h, s.get_executor());
        auto slot = asio::get_associated_cancellation_slot(h);
        s.async_write_some(joined, asio::bind_cancellation_slot(
                                       slot, asio::bind_executor(ex, [copy = std::move(copy), h = std::move(h)](
                                                                         error_code ec, std::size_t written) mutable {
                                           copy.reset();
                                           std::move(h)(ec, written);
                                       })));
    }
    void shutdown(Handler h) override {
        dl.arm(std::chrono::seconds(3), s.next_layer());
        s.async_shutdown([this, h = std::move(h)](error_code ec) mutable {
            dl.disarm();
            error_code ig;
            s.next_layer().close(ig);
            std::move(h)(ec);
        });
    }
    void close() override {
        error_code ec;
        s.next_layer().close(ec);
    }
    void expires_after(std::chrono::steady_clock::duration d) override { dl.arm(d, s.next_layer()); }
    void expires_never() override { dl.disarm(); }
    std::string alpn() const override {
        const unsigned char* p = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(s.native_handle(), &p, &len);
        return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
    }
};

}  // namespace

std::uint64_t socket_sends_ForTest() { return socket_sends.load(); }

AnyStream make_tcp_stream(tcp::socket s) { return AnyStream(std::make_unique<TcpImpl>(std::move(s))); }

namespace {

// A TLS library given a ClientHello allocates for the whole length it declares (up to 128 KiB and more) before
// any byte of it has arrived; a real one is a few hundred bytes, a large one with post-quantum key shares under
// 2 KiB.
constexpr std::size_t kMaxClientHello = 16 * 1024;

// Looks at the first record's head and the handshake message's head without taking them off the socket, and
// refuses a ClientHello declared over kMaxClientHello. Anything that is not a ClientHello is left for the TLS
// library to refuse.
asio::awaitable<Status> check_client_hello(tcp::socket& sock) {
    unsigned char head[9];  // record: type, version (2), length (2); handshake: type, length (3)
    auto pause = std::chrono::milliseconds(5);
    asio::steady_timer wait(sock.get_executor());
    for (;;) {
        auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Failure(ec.message());
        const ssize_t n = ::recv(sock.native_handle(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) co_return Failure("Connection closed during the TLS handshake");
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            co_return Failure(os_error_text(errno));
        }
        constexpr unsigned char kHandshakeRecord = 22, kClientHello = 1;
        if (head[0] != kHandshakeRecord || (n >= 6 && head[5] != kClientHello)) co_return success();
        if (n == sizeof head) {
            const std::size_t declared = (std::size_t{head[6]} << 16) | (std::size_t{head[7]} << 8) | head[8];
            if (declared > kMaxClientHello) co_return Failure("ClientHello too large");
            co_return success();
        }
        // The heads came split: the bytes there are already readable, so waiting for readability would return
        // at once. Looked at again after a pause; the handshake's deadline bounds the whole.
        wait.expires_after(pause);
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(200));
    }
}

}  // namespace

asio::awaitable<Status> tls_accept(AnyStream& s, asio::ssl::context& ctx, std::chrono::steady_clock::duration limit) {
    auto* plain = dynamic_cast<TcpImpl*>(s.impl());
    if (!plain) co_return Failure("Not a TCP stream");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    plain->expires_after(limit);
    auto check = check_client_hello(plain->s);
    Status checked = co_await std::move(check);
    plain->expires_never();
    if (!checked) co_return checked;
    // The TLS library's state (tens of KiB a connection) is made only for a ClientHello that has arrived.
    s = AnyStream(std::make_unique<TlsImpl>(std::move(plain->s), ctx));
    auto* tls = static_cast<TlsImpl*>(s.impl());
    tls->expires_after(time_until(deadline));
    auto [ec] = co_await tls->s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    tls->expires_never();
    if (ec) co_return Failure(ec.message());
    co_return success();
}

}  // namespace bm::net
