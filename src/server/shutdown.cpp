#include "server/shutdown.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bm {

namespace asio = boost::asio;

ShutdownSignal::ShutdownSignal(asio::any_io_executor ex) : signals_(ex) {
    boost::system::error_code ec;
    signals_.add(SIGINT, ec);
    registered_ = !ec;
    // A service manager stops the server with SIGTERM: it gets the same graceful stop.
    if (registered_) signals_.add(SIGTERM, ec);
}

asio::awaitable<void> ShutdownSignal::wait(std::shared_ptr<std::atomic<bool>> shutting_down) {
    if (registered_) co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
    shutting_down->store(true);
    asio::steady_timer pause(co_await asio::this_coro::executor, kShutdownPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace bm
