#include "server/shutdown.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connections/live.hpp"

namespace bm {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

ShutdownSignal::ShutdownSignal(asio::any_io_executor ex) : signals_(ex) {
    boost::system::error_code ec;
    signals_.add(SIGINT, ec);
    registered_ = !ec;
    // A service manager stops the server with SIGTERM: it gets the same graceful stop.
    if (registered_) signals_.add(SIGTERM, ec);
}

namespace {

// Until every socket task has left. The tasks leave on their own executors; looking every few milliseconds costs
// nothing next to a stop.
asio::awaitable<void> sockets_gone(std::shared_ptr<RunningSockets> sockets) {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (sockets->count() > 0) {
        poll.expires_after(5ms);
        co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

asio::awaitable<void> close_sockets(std::shared_ptr<std::atomic<bool>> shutting_down,
                                    std::shared_ptr<RunningSockets> sockets, std::chrono::milliseconds limit) {
    shutting_down->store(true);
    sockets->stop();
    // The limit is a timer of its own: whichever ends first, the sockets' leaving or the limit, ends the other.
    asio::steady_timer limit_timer(co_await asio::this_coro::executor, limit);
    auto leaving = sockets_gone(std::move(sockets));  // named: see the g++ 12 note
    auto running_out = limit_timer.async_wait(asio::use_awaitable);
    (void)co_await (std::move(leaving) || std::move(running_out));
}

asio::awaitable<void> ShutdownSignal::wait(std::shared_ptr<std::atomic<bool>> shutting_down,
                                           std::shared_ptr<RunningSockets> sockets) {
    if (registered_) co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto closing = close_sockets(std::move(shutting_down), std::move(sockets), kSocketCloseLimit);
    co_await std::move(closing);
}

}  // namespace bm
