// The only translation unit that instantiates Asio's SSL stream operations.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>

#include <boost/asio/as_tuple.hpp>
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

struct TcpImpl final : AnyStream::Impl {
    tcp::socket s;
    Deadline dl;
    explicit TcpImpl(tcp::socket so) : s(std::move(so)), dl(s.get_executor()) {}
    asio::any_io_executor executor() override { return s.get_executor(); }
    void read_some(asio::mutable_buffer b, IoHandler h) override { s.async_read_some(b, std::move(h)); }
    void write_some(std::vector<asio::const_buffer> v, IoHandler h) override {
        s.async_write_some(std::move(v), std::move(h));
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
    void write_some(std::vector<asio::const_buffer> v, IoHandler h) override {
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

AnyStream make_tcp_stream(tcp::socket s) { return AnyStream(std::make_unique<TcpImpl>(std::move(s))); }

namespace {

// A TLS library given a ClientHello allocates for the whole length it declares (up to 128 KiB and more) before
// any byte of it has arrived; a real one is a few hundred bytes, a large one with post-quantum key shares under
// 2 KiB.
constexpr std::size_t kMaxClientHello = 16 * 1024;

// What is known of a ClientHello from the bytes peeked so far.
struct HelloSeen {
    enum { partial, complete, not_hello, too_large } state = partial;
    std::size_t need = 0;  // bytes to peek for the next step, while partial
};

// Walks the handshake records at the start of `b`: the ClientHello is complete once every byte its handshake
// message declares has arrived (a record at a time, as a client may split it).
HelloSeen read_hello(const unsigned char* b, std::size_t n, std::size_t cap) {
    constexpr unsigned char kHandshakeRecord = 22, kClientHello = 1;
    unsigned char head[4];  // the handshake message's head: type, length (3)
    std::size_t head_have = 0, body_have = 0, off = 0;
    for (;;) {
        if (n < off + 5) return {HelloSeen::partial, off + 5};
        if (b[off] != kHandshakeRecord) return {HelloSeen::not_hello};
        const std::size_t len = (std::size_t{b[off + 3]} << 8) | b[off + 4];
        const std::size_t have = std::min(len, n - off - 5);
        for (std::size_t i = 0; i < have; ++i) {
            if (head_have < 4) {
                head[head_have++] = b[off + 5 + i];
                if (head_have == 1 && head[0] != kClientHello) return {HelloSeen::not_hello};
            } else {
                ++body_have;
            }
        }
        if (head_have == 4) {
            const std::size_t declared = (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3];
            if (declared > kMaxClientHello) return {HelloSeen::too_large};
            if (body_have >= declared) return {HelloSeen::complete};
        }
        if (have < len) return {HelloSeen::partial, off + 5 + len};
        off += 5 + len;
        // Split into more records than a peek holds: the TLS library reads the rest as it comes.
        if (off + 5 > cap) return {HelloSeen::complete};
    }
}

// Waits, peeking without taking anything off the socket, until the whole ClientHello has arrived; refuses one
// declared over kMaxClientHello. Anything that is not a ClientHello is left for the TLS library to refuse. The
// socket's receive low-water mark is raised to the bytes still missing, so a half-sent ClientHello costs no
// wake-up until the rest arrives.
asio::awaitable<Status> await_client_hello(tcp::socket& sock) {
    constexpr std::size_t kPeek = kMaxClientHello + 64;
    // Used only between a wake-up and the next wait: one per thread serves every connection on it.
    static thread_local std::unique_ptr<unsigned char[]> peeked(new unsigned char[kPeek]);
    auto pause = std::chrono::milliseconds(5);
    asio::steady_timer wait(sock.get_executor());
    std::size_t had = 0;
    int lowat = 1;
    auto set_lowat = [&sock, &lowat](int to) {
        if (to != lowat && ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &to, sizeof to) == 0)
            lowat = to;
    };
    for (;;) {
        auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Failure(ec.message());
        unsigned char* b = peeked.get();
        const ssize_t n = ::recv(sock.native_handle(), b, kPeek, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) co_return Failure("Connection closed during the TLS handshake");
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            co_return Failure(os_error_text(errno));
        }
        const HelloSeen seen = read_hello(b, static_cast<std::size_t>(n), kPeek);
        if (seen.state == HelloSeen::too_large) co_return Failure("ClientHello too large");
        if (seen.state != HelloSeen::partial) {
            set_lowat(1);
            co_return success();
        }
        set_lowat(static_cast<int>(std::min(seen.need, kPeek)));
        // Woken without a byte more (a low-water mark the system does not keep): looked at again after a pause.
        // The handshake's deadline bounds the whole.
        if (static_cast<std::size_t>(n) <= had) {
            wait.expires_after(pause);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
            pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(200));
        }
        had = static_cast<std::size_t>(n);
    }
}

}  // namespace

asio::awaitable<Status> tls_accept(AnyStream& s, asio::ssl::context& ctx, std::chrono::steady_clock::duration limit,
                                   std::function<void()> hello_arrived) {
    auto* plain = dynamic_cast<TcpImpl*>(s.impl());
    if (!plain) co_return Failure("Not a TCP stream");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    plain->expires_after(limit);
    auto check = await_client_hello(plain->s);
    Status checked = co_await std::move(check);
    plain->expires_never();
    if (!checked) co_return checked;
    if (hello_arrived) hello_arrived();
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
