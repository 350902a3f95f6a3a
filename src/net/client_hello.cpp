// The ClientHello read ahead of the TLS library, by peeking: the library's state is made only for one that has
// arrived whole and is of a sane size.
#include "net/internal/client_hello.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bm::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

// Used only between a wake-up and the next wait: one per thread serves every connection on it. Asked again after
// every wake-up, in a call of its own: a coroutine may resume on another thread than the one it waited on (a
// context run by several threads), and a thread-local address kept across the wait would be the other thread's.
[[gnu::noinline]] unsigned char* peek_buffer() {
    static thread_local std::unique_ptr<unsigned char[]> peeked(new unsigned char[kMaxClientHello + 64]);
    return peeked.get();
}

}  // namespace

// Waits, peeking without taking anything off the socket, until the whole ClientHello has arrived; refuses one
// declared over kMaxClientHello. Anything that is not a ClientHello is left for the TLS library to refuse. The
// socket's receive low-water mark is raised to the bytes still missing, so a half-sent ClientHello costs no
// wake-up until the rest arrives.
asio::awaitable<Status> await_client_hello(tcp::socket& sock) {
    constexpr std::size_t kPeek = kMaxClientHello + 64;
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
        unsigned char* b = peek_buffer();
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

}  // namespace bm::net
