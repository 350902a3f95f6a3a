// The accept loop.
#include "net/internal/accept_loop.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bm::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Connections taken from the queue before the loop lets the rest of its thread's work run (the connections that
// thread serves, their handshakes among them).
constexpr int kAcceptBatch = 32;

// How a batch ended: the queue emptied or the batch is full, the stop has begun, or the system failed an accept
// (out of descriptors or memory).
enum class Batch { done, stopped, failed };

Batch accept_batch(tcp::acceptor& acceptor, const AcceptRules& rules) {
    for (int i = 0; i < kAcceptBatch; ++i) {
        tcp::endpoint remote;
        socklen_t len = static_cast<socklen_t>(remote.capacity());
        const int fd = ::accept4(acceptor.native_handle(), remote.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Batch::done;
            // A connection its client gave up costs nothing more: the next one is taken at once.
            if (errno == EINTR || errno == ECONNABORTED || errno == ECONNRESET || errno == ECONNREFUSED) continue;
            return Batch::failed;
        }
        remote.resize(len);
        if (!rules.take(fd, remote)) return Batch::stopped;
    }
    return Batch::done;
}
}  // namespace

boost::asio::awaitable<void> accept_until_stopped(tcp::acceptor& acceptor, AcceptRules rules) {
    constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer pause(acceptor.get_executor());
    boost::system::error_code nb;
    acceptor.non_blocking(true, nb);
    for (;;) {
        // Each wait goes behind the work already queued on this thread, and ends at once while the queue still
        // holds connections (the wait asks the reactor afresh).
        co_await acceptor.async_wait(tcp::acceptor::wait_read, tuple_awaitable);
        if (rules.stopping() || !acceptor.is_open()) co_return;
        const Batch batch = accept_batch(acceptor, rules);
        if (batch == Batch::stopped) co_return;
        if (batch == Batch::failed) {
            pause.expires_after(rules.out_of_resources_pause);
            co_await pause.async_wait(tuple_awaitable);
        }
    }
}

}  // namespace bm::net
