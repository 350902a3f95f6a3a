#include "server/shutdown.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connections/live.hpp"

namespace bm {

namespace asio = boost::asio;
using namespace std::chrono_literals;

ShutdownSignal::ShutdownSignal(asio::any_io_executor ex) : signals_(ex) {
    boost::system::error_code ec;
    signals_.add(SIGINT, ec);
    registered_ = !ec;
    // A service manager stops the server with SIGTERM: it gets the same graceful stop.
    if (registered_) signals_.add(SIGTERM, ec);
}

asio::awaitable<void> close_sockets(std::shared_ptr<std::atomic<bool>> shutting_down,
                                    std::shared_ptr<RunningSockets> sockets, std::chrono::milliseconds limit) {
    shutting_down->store(true);
    sockets->stop();
    // The tasks leave on their own executors; looking every few milliseconds costs nothing next to a stop.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (sockets->count() > 0 && std::chrono::steady_clock::now() < deadline) {
        poll.expires_after(5ms);
        co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> ShutdownSignal::wait(std::shared_ptr<std::atomic<bool>> shutting_down,
                                           std::shared_ptr<RunningSockets> sockets) {
    if (registered_) co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto closing = close_sockets(std::move(shutting_down), std::move(sockets), kSocketCloseLimit);
    co_await std::move(closing);
}

}  // namespace bm
