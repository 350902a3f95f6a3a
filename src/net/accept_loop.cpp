// The accept loop.
#include "net/internal/accept_loop.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bm::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Connections taken from the queue before the loop lets the rest of its thread's work run (the connections that
// thread serves, their handshakes among them).
constexpr int kAcceptBatch = 32;

struct Batch {
    bool full = false;     // the queue may hold more
    bool stopped = false;  // the stop has begun
    bool paused = false;   // the system failed it (out of descriptors or memory)
};

Batch accept_batch(tcp::acceptor& acceptor, const AcceptRules& rules) {
    Batch batch;
    for (int i = 0; i < kAcceptBatch; ++i) {
        tcp::endpoint remote;
        socklen_t len = static_cast<socklen_t>(remote.capacity());
        const int fd = ::accept4(acceptor.native_handle(), remote.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return batch;
            // A connection its client gave up costs nothing more: the next one is taken at once.
            if (errno == EINTR || errno == ECONNABORTED || errno == ECONNRESET || errno == ECONNREFUSED) continue;
            batch.paused = true;
            return batch;
        }
        remote.resize(len);
        if (!rules.take(fd, remote)) {
            batch.stopped = true;
            return batch;
        }
    }
    batch.full = true;
    return batch;
}
}  // namespace

boost::asio::awaitable<void> accept_until_stopped(tcp::acceptor& acceptor, AcceptRules rules) {
    constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer pause(acceptor.get_executor());
    boost::system::error_code nb;
    acceptor.non_blocking(true, nb);
    // Readiness is reported once per new connection (edge-triggered): after a full batch or a pause the queue may
    // still hold connections no new readiness will announce, so the loop takes them without waiting for one.
    bool queued = false;
    for (;;) {
        if (queued) {
            co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
        } else {
            auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, tuple_awaitable);
            if (ec && !acceptor.is_open()) co_return;
        }
        if (rules.stopping() || !acceptor.is_open()) co_return;
        const Batch batch = accept_batch(acceptor, rules);
        if (batch.stopped) co_return;
        queued = batch.full || batch.paused;
        if (batch.paused) {
            pause.expires_after(rules.out_of_resources_pause);
            co_await pause.async_wait(tuple_awaitable);
        }
    }
}

}  // namespace bm::net
