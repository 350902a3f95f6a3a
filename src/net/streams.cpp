// The byte streams: plain TCP, and TLS driven on the socket's descriptor.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/internal/client_hello.hpp"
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
    // only when it succeeded: the socket (so the stream) still exists. Progress is a buffer sent whole, so a
    // peer that reads a byte now and then cannot stretch one message's write without end.
    void write_step(Gather g, std::chrono::steady_clock::duration limit, IoHandler h, bool initiating) {
        error_code ec;
        while (!g.done()) {
            const ssize_t n = send_gathered(s.native_handle(), g);
            if (n > 0) {
                const std::size_t index = g.index;
                g.consume(static_cast<std::size_t>(n));
                if (g.index != index) dl.arm(limit, s);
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
    int descriptor() override { return s.is_open() ? s.native_handle() : -1; }
};

// TLS driven on the socket's descriptor. The library reads the socket itself, through a BIO that calls recv
// (its record buffer is given back whenever it is empty: SSL_MODE_RELEASE_BUFFERS); what it writes lands in a
// staging buffer shared by the connections of an I/O thread and goes to the socket in one send before the
// connection's turn ends. Only what the socket would not take stays with the connection (`out`), until it is
// sent. So a connection waiting for its next request or message holds its SSL object and nothing else.
//
// Rules, all relying on one thread running a connection's handlers (each I/O context has one thread):
// 1. The staging buffer is empty whenever a handler returns: every call into the library is followed by flush().
// 2. `out` keeps the order the library wrote in: staged bytes go behind it, never around it.
// 3. A write completes once its bytes are all with the socket; so `out` holds at most one chunk of a write,
//    plus what a read made the library send (an alert, an answer to a key update).
// 4. A read and a write may both be pending: the library writes never block (the BIO takes everything), so a read
//    only ever waits for readability and a write only for room; the read's output is sent by a wait of its own.
// 5. After a wait fails, `this` is touched only while the deadline's "alive" flag says the stream still exists.

// Plaintext gathered from many buffers and encrypted in one call: as few records as the record limit allows.
constexpr std::size_t kTlsWriteChunk = 256 * 1024;

std::string& tls_staging() {
    static thread_local std::string staged;
    return staged;
}
char* tls_plaintext() {
    static thread_local std::unique_ptr<char[]> buffer(new char[kTlsWriteChunk]);
    return buffer.get();
}

BIO_METHOD* socket_bio();

struct TlsImpl final : AnyStream::Impl {
    tcp::socket s;
    Deadline dl;
    SSL* ssl;
    std::string out;          // sealed bytes the socket has not taken yet; released once sent
    int read_errno = 0;       // why the last recv failed
    bool peer_ended = false;  // recv saw the end of the stream
    bool broken = false;      // the library reported a fatal error: no close_notify may follow
    bool draining = false;    // a wait for room to send `out` is pending
    error_code send_error;    // the send that failed: every later operation fails with it

    TlsImpl(tcp::socket so, SSL* handle) : s(std::move(so)), dl(s.get_executor()), ssl(handle) {
        BIO* bio = BIO_new(socket_bio());
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl, bio, bio);
        SSL_set_accept_state(ssl);
        // Many records per recv where the peer sends them together (an upload): half the system calls.
        SSL_set_read_ahead(ssl, 1);
    }
    ~TlsImpl() override { SSL_free(ssl); }

    asio::any_io_executor executor() override { return s.get_executor(); }

    std::size_t send_bytes(const char* p, std::size_t n) {
        if (send_error) return 0;
        for (;;) {
            socket_sends.fetch_add(1, std::memory_order_relaxed);
            const ssize_t r = ::send(s.native_handle(), p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r >= 0) return static_cast<std::size_t>(r);
            if (errno == EINTR) continue;
            if (!would_block()) {
                send_error = last_error();
                std::string().swap(out);
            }
            return 0;
        }
    }
    // Sends what waited and what the library just wrote, in one call; the bytes sent.
    std::size_t flush() {
        std::string& staged = tls_staging();
        std::size_t sent = 0;
        if (out.empty()) {
            if (!staged.empty()) {
                sent = send_bytes(staged.data(), staged.size());
                if (sent < staged.size() && !send_error) out.assign(staged, sent);
            }
        } else {
            out += staged;
            sent = send_bytes(out.data(), out.size());
            out.erase(0, sent);
            if (out.empty()) std::string().swap(out);
        }
        staged.clear();
        return sent;
    }

    // The library's error as an error code; the error queue is emptied.
    error_code failure(int err) {
        error_code ec;
        if (err == SSL_ERROR_ZERO_RETURN) {
            ec = asio::error::eof;
        } else if (err == SSL_ERROR_SYSCALL) {
            ec = read_errno ? error_code(read_errno, asio::error::get_system_category())
                 : send_error ? send_error
                              : error_code(asio::ssl::error::stream_truncated);
        } else {
            const unsigned long code = ERR_peek_last_error();
            ec = ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING
                     ? error_code(asio::ssl::error::stream_truncated)
                     : error_code(static_cast<int>(code), asio::error::get_ssl_category());
            if (code == 0) ec = asio::error::fault;
        }
        if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) broken = true;
        ERR_clear_error();
        return ec;
    }

    // Sends `out` in the background, for what a read made the library write while no write is pending.
    void send_rest() {
        if (out.empty() || draining || send_error) return;
        draining = true;
        s.async_wait(tcp::socket::wait_write, [this, alive = dl.alive](error_code ec) {
            if (!*alive) return;
            draining = false;
            if (ec) return;
            flush();
            send_rest();
        });
    }

    void read_some(asio::mutable_buffer b, IoHandler h) override { read_step(b, std::move(h), true); }
    void read_step(asio::mutable_buffer b, IoHandler h, bool initiating) {
        std::size_t n = 0;
        ERR_clear_error();
        const int r = b.size() == 0 ? 1 : SSL_read_ex(ssl, b.data(), b.size(), &n);
        const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        flush();
        send_rest();
        if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && !send_error) {
            const auto type = err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
            auto slot = asio::get_associated_cancellation_slot(h);
            s.async_wait(type, asio::bind_cancellation_slot(slot, [this, b, h = std::move(h), ex = s.get_executor()](
                                                                      error_code ec) mutable {
                if (ec) return dispatch_completion(ex, std::move(h), ec, 0);
                read_step(b, std::move(h), false);
            }));
            return;
        }
        const error_code ec = err == SSL_ERROR_NONE ? error_code() : send_error ? send_error : failure(err);
        complete(initiating, std::move(h), ec, n);
    }

    void complete(bool initiating, IoHandler h, error_code ec, std::size_t n) {
        if (initiating) post_completion(s.get_executor(), std::move(h), ec, n);
        else dispatch_completion(s.get_executor(), std::move(h), ec, n);
    }

    // Seals up to one chunk of `g`: one call into the library, records of the full size.
    error_code seal(Gather& g) {
        const asio::const_buffer& first = g.bufs[g.index];
        const char* p = static_cast<const char*>(first.data()) + g.offset;
        std::size_t n = first.size() - g.offset;
        if (n < kTlsWriteChunk && g.index + 1 < g.bufs.size()) {
            // Many small buffers (frame heads, payloads): gathered into the thread's plaintext buffer.
            char* plain = tls_plaintext();
            n = 0;
            Gather copy = g;
            while (!copy.done() && n < kTlsWriteChunk) {
                const asio::const_buffer& b = copy.bufs[copy.index];
                const std::size_t take = std::min(b.size() - copy.offset, kTlsWriteChunk - n);
                std::memcpy(plain + n, static_cast<const char*>(b.data()) + copy.offset, take);
                n += take;
                copy.consume(take);
            }
            p = plain;
        }
        n = std::min(n, kTlsWriteChunk);
        std::size_t written = 0;
        ERR_clear_error();
        const int r = SSL_write_ex(ssl, p, n, &written);
        if (r != 1) return failure(SSL_get_error(ssl, r));
        g.consume(written);
        return {};
    }

    void write_some(std::span<const asio::const_buffer> bufs, IoHandler h) override {
        // The list is gone after this call: its first chunk is sealed now, and the write waits only for the
        // socket to take it.
        Gather g(bufs);
        error_code ec;
        if (!g.done()) ec = seal(g);
        flush();
        if (ec) return post_completion(s.get_executor(), std::move(h), ec, 0);
        Gather sealed{std::span<const asio::const_buffer>()};
        sealed.total = g.total;
        write_step(sealed, {}, std::move(h), true);
    }
    void write_all(std::span<const asio::const_buffer> bufs, std::chrono::steady_clock::duration limit,
                   IoHandler h) override {
        dl.arm(limit, s);
        write_step(Gather(bufs), limit, std::move(h), true);
    }
    // Seals the next chunk once the socket took the last one. A zero `limit`: no deadline of its own. Progress
    // is a chunk sent whole.
    void write_step(Gather g, std::chrono::steady_clock::duration limit, IoHandler h, bool initiating) {
        const bool timed = limit != std::chrono::steady_clock::duration::zero();
        error_code ec;
        for (;;) {
            if (!out.empty()) {
                flush();
                if (out.empty() && timed) dl.arm(limit, s);
            }
            if (send_error) {
                ec = send_error;
                break;
            }
            if (!out.empty()) {
                auto slot = asio::get_associated_cancellation_slot(h);
                s.async_wait(tcp::socket::wait_write,
                             asio::bind_cancellation_slot(slot, [this, g, limit, h = std::move(h), ex = s.get_executor(),
                                                                 alive = dl.alive](error_code ec) mutable {
                                 if (!ec) return write_step(g, limit, std::move(h), false);
                                 if (*alive && limit != std::chrono::steady_clock::duration::zero()) dl.disarm();
                                 dispatch_completion(ex, std::move(h), ec, g.total);
                             }));
                return;
            }
            if (g.done()) break;
            ec = seal(g);
            flush();
            if (out.empty() && timed) dl.arm(limit, s);
            if (ec) break;
        }
        if (timed) dl.disarm();
        complete(initiating, std::move(h), ec, g.total);
    }

    // close_notify, then the peer's, within three seconds; then the socket closes.
    void shutdown(Handler h) override {
        dl.arm(std::chrono::seconds(3), s);
        shutdown_step(std::move(h), false, true);
    }
    void shutdown_step(Handler h, bool sent, bool initiating) {
        error_code ec;
        for (;;) {
            if (!out.empty()) flush();
            if (broken || send_error || !s.is_open()) break;
            if (!out.empty()) return shutdown_wait(tcp::socket::wait_write, std::move(h), sent);
            ERR_clear_error();
            const int r = SSL_shutdown(ssl);
            const int err = r < 0 ? SSL_get_error(ssl, r) : SSL_ERROR_NONE;
            flush();
            if (r == 1) break;
            if (r == 0 && !sent) {
                sent = true;
                continue;
            }
            if (r == 0 || err == SSL_ERROR_WANT_READ) {
                if (!out.empty()) continue;
                return shutdown_wait(tcp::socket::wait_read, std::move(h), sent);
            }
            ec = failure(err);
            break;
        }
        dl.disarm();
        close();
        auto done = [h = std::move(h), ec]() mutable { std::move(h)(ec); };
        if (initiating) asio::post(s.get_executor(), std::move(done));
        else asio::dispatch(s.get_executor(), std::move(done));
    }
    void shutdown_wait(tcp::socket::wait_type type, Handler h, bool sent) {
        auto slot = asio::get_associated_cancellation_slot(h);
        s.async_wait(type, asio::bind_cancellation_slot(slot, [this, h = std::move(h), sent, alive = dl.alive,
                                                               ex = s.get_executor()](error_code ec) mutable {
            if (!ec) return shutdown_step(std::move(h), sent, false);
            if (*alive) {
                dl.disarm();
                close();
            }
            asio::dispatch(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        }));
    }

    void close() override {
        error_code ec;
        s.close(ec);
    }
    void expires_after(std::chrono::steady_clock::duration d) override { dl.arm(d, s); }
    void expires_never() override { dl.disarm(); }
    std::size_t held() const override { return out.capacity(); }
    std::string alpn() const override {
        const unsigned char* p = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(ssl, &p, &len);
        return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
    }
    int descriptor() override { return s.is_open() ? s.native_handle() : -1; }

    // The handshake, with the deadline set by the caller.
    asio::awaitable<error_code> handshake() {
        for (;;) {
            ERR_clear_error();
            const int r = SSL_do_handshake(ssl);
            const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
            flush();
            while (!out.empty() && !send_error) {
                auto [ec] = co_await s.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return ec;
                flush();
            }
            if (send_error) co_return send_error;
            if (err == SSL_ERROR_NONE) co_return error_code();
            if (err != SSL_ERROR_WANT_READ) co_return failure(err);
            auto [ec] = co_await s.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return ec;
        }
    }
};

TlsImpl* bio_owner(BIO* b) { return static_cast<TlsImpl*>(BIO_get_data(b)); }

int bio_write(BIO*, const char* data, int len) {
    tls_staging().append(data, static_cast<std::size_t>(len));
    return len;
}

int bio_read(BIO* b, char* data, int len) {
    TlsImpl* self = bio_owner(b);
    BIO_clear_retry_flags(b);
    for (;;) {
        const ssize_t n = ::recv(self->s.native_handle(), data, static_cast<std::size_t>(len), MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            self->peer_ended = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (would_block()) {
            BIO_set_retry_read(b);
            return -1;
        }
        self->read_errno = errno;
        return -1;
    }
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
    if (cmd == BIO_CTRL_FLUSH) return 1;  // written bytes are flushed by the stream, after the library's call
    if (cmd == BIO_CTRL_EOF) return bio_owner(b)->peer_ended ? 1 : 0;
    return 0;
}

BIO_METHOD* socket_bio() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brindlemoor socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        return m;
    }();
    return method;
}

}  // namespace

std::uint64_t socket_sends_ForTest() { return socket_sends.load(); }

AnyStream make_tcp_stream(tcp::socket s) { return AnyStream(std::make_unique<TcpImpl>(std::move(s))); }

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
    SSL* ssl = SSL_new(ctx.native_handle());
    if (!ssl) co_return Failure("The TLS library could not make a connection");
    s = AnyStream(std::make_unique<TlsImpl>(std::move(plain->s), ssl));
    auto* tls = static_cast<TlsImpl*>(s.impl());
    tls->expires_after(time_until(deadline));
    auto shake = tls->handshake();
    const error_code ec = co_await std::move(shake);
    tls->expires_never();
    if (ec) co_return Failure(ec.message());
    co_return success();
}

}  // namespace bm::net
