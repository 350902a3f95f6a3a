#pragma once
// The blocking-job helpers declared in runtime.hpp; include this where a job is run.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>

#include "runtime/runtime.hpp"

namespace bm {

namespace detail {
// The job's value travels back through a one-place channel: a job that outlives its waiter can still deliver
// (and drop) it, and waiting with a limit never races the job's own task against a timer (that terminates the
// process on this Boost version when the timer wins).
//
// With `hold_context`, the job also keeps the waiter's context from running out of work until it has let go of the
// channel, which it does before that: a waiter that waits without a limit is resumed by the value and may end, and
// the context with it (a test's), while the job still holds the channel, whose last release then reaches a channel
// service that is gone.
template <class T, bool hold_context = false, class F>
auto post_blocking_job(boost::asio::thread_pool& pool, boost::asio::any_io_executor ex, F job) {
    // std::optional: the channel needs a default value for its error paths, which job values may not have.
    auto channel = std::make_shared<
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>>(ex, 1);
    std::optional<boost::asio::executor_work_guard<boost::asio::any_io_executor>> work;
    if constexpr (hold_context) work.emplace(ex);
    boost::asio::post(pool, [channel, work = std::move(work), job = std::move(job)]() mutable {
        std::optional<T> value(job());
        channel->try_send(boost::system::error_code{}, std::move(value));
        channel.reset();
        work.reset();
    });
    return channel;
}
}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool& pool, F job) {
    using T = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<T>, "a blocking job gives a value (use a Status)");
    auto ex = co_await boost::asio::this_coro::executor;
    auto channel = detail::post_blocking_job<T, true>(pool, ex, std::move(job));
    std::optional<T> value = co_await channel->async_receive(boost::asio::use_awaitable);
    co_return std::move(*value);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F job) {
    co_return co_await run_blocking(Runtime::current()->blocking(), std::move(job));
}

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> run_blocking_for(boost::asio::thread_pool& pool, F job,
                                                                               std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    using T = std::invoke_result_t<F>;
    auto ex = co_await asio::this_coro::executor;
    auto channel = detail::post_blocking_job<T>(pool, ex, std::move(job));
    asio::steady_timer timer(ex, limit);
    auto r = co_await (channel->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// Awaits a callback-style operation: `start` receives a completion function that may be called once, from any
// thread (an outbound request's pool, for instance). The value comes back through a channel, never by resuming the
// coroutine from the foreign thread.
// The foreign thread must have made its call before the I/O context is destroyed: a call racing the destruction
// can still reach the channel. ~Runtime ensures it for the outbound client's pool.
template <class T, class Start>
boost::asio::awaitable<T> await_callback(Start start) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto channel = std::make_shared<
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>>(ex, 1);
    // The callback holds the channel weakly: when the awaiting task is gone (its frame destroyed with the I/O
    // context at a stop), a late value is dropped instead of releasing the channel on the foreign thread after
    // the context's channel service is gone.
    start(std::function<void(T)>([weak = std::weak_ptr(channel)](T value) {
        if (auto c = weak.lock()) c->try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
    }));
    std::optional<T> value = co_await channel->async_receive(boost::asio::use_awaitable);
    co_return std::move(*value);
}

}  // namespace bm
