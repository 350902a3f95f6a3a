#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "common/outbound_http.hpp"

namespace bm {

namespace {
std::atomic<Runtime*> g_current{nullptr};
}

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : blocking_(blocking_threads == 0 ? 1 : blocking_threads), io_threads_(io_threads) {
    if (io_threads_ == 0) {
        io_threads_ = std::thread::hardware_concurrency();
        if (io_threads_ == 0) io_threads_ = 1;
    }
    g_current.store(this);
}

Runtime::~Runtime() {
    stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    // The outbound client's threads deliver their completions into this context too. Holding the receiver weakly
    // is not enough (a completion may have taken hold of it just before the context goes), so its requests are
    // cut short and its threads joined while the context still exists.
    outbound_http().abort_requests();
    // Jobs already running finish first; their results are posted to the stopped I/O context and dropped with it.
    blocking_.join();
    Runtime* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

void Runtime::run() {
    auto guard = boost::asio::make_work_guard(io_);
    for (std::size_t i = 1; i < io_threads_; ++i) workers_.emplace_back([this] { io_.run(); });
    io_.run();
    guard.reset();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

void Runtime::stop() { io_.stop(); }

Runtime* Runtime::current() { return g_current.load(); }

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto ex = co_await boost::asio::this_coro::executor;
    // The waiter sleeps on a timer of its own executor; the releasing task wakes it by cancelling that timer
    // through the same executor, so the timer is only ever touched there.
    auto waiter = std::make_shared<Waiter>(Waiter{ex, boost::asio::steady_timer(ex, boost::asio::steady_timer::time_point::max()), false});
    {
        std::lock_guard<std::mutex> g(m_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        waiters_.push_back(waiter);
    }
    co_await waiter->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    {
        std::lock_guard<std::mutex> g(m_);
        if (waiter->granted) co_return Guard(this);
        // Woken by a cancellation of the awaiting operation, not by a hand-over: leave the queue.
        std::erase(waiters_, waiter);
    }
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void AsyncMutex::unlock() {
    std::unique_lock<std::mutex> g(m_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // The lock passes straight to the oldest waiter: locked_ stays true, so nobody can overtake it.
    std::shared_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    g.unlock();
    auto ex = next->executor;
    boost::asio::post(ex, [next = std::move(next)] { next->wake.cancel(); });
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard<std::mutex> g(m_);
    return waiters_.size();
}

PermitPool::PermitPool(std::size_t permits) : count_(std::make_shared<std::atomic<std::size_t>>(permits)) {}

std::optional<Permit> PermitPool::try_acquire() {
    std::size_t n = count_->load();
    while (n > 0) {
        if (count_->compare_exchange_weak(n, n - 1)) {
            auto count = count_;
            // The token points at the counter only to be non-null; its deleter hands the permit back.
            return Permit(std::shared_ptr<void>(static_cast<void*>(count.get()), [count](void*) { count->fetch_add(1); }));
        }
    }
    return std::nullopt;
}

}  // namespace bm
