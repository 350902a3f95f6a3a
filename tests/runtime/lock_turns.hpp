#pragma once
// A change of the shared state put between an operation's first lock hold and its next one, for tests of what an
// operation reads again when it commits.
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/runtime.hpp"

namespace bm::test {

// Runs `operation` on `io` to its end with `between` on the lock hold right after the operation's first one: the
// lock is held while the operation queues for it, and `between` queues behind it (the lock goes to its waiters
// in the order they asked). A context whose work ran out stops, so each step starts it again.
template <class T>
void run_with_change_between(boost::asio::io_context& io, Guarded<T>& guarded,
                             std::function<boost::asio::awaitable<void>()> operation,
                             std::function<void(T&)> between) {
    const auto step = [&io] {
        io.restart();
        io.poll();
    };
    std::optional<typename Guarded<T>::Lock> held;
    auto hold = [&]() -> boost::asio::awaitable<void> { held.emplace(co_await guarded.lock()); };
    boost::asio::co_spawn(io, std::move(hold), boost::asio::detached);
    step();
    boost::asio::co_spawn(io, std::move(operation), boost::asio::detached);
    step();
    auto change = [&]() -> boost::asio::awaitable<void> {
        auto lock = co_await guarded.lock();
        between(*lock);
    };
    boost::asio::co_spawn(io, std::move(change), boost::asio::detached);
    step();
    held.reset();
    io.restart();
    io.run();
}

}  // namespace bm::test
