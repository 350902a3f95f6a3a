#include "server/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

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
    {
        std::lock_guard<std::mutex> g(m_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
    }
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this, ex](auto handler) {
            enqueue(Waiter{ex, boost::asio::any_completion_handler<void()>(std::move(handler))});
        },
        boost::asio::use_awaitable);
    // The lock was handed over to us by unlock(): locked_ stayed true on the way.
    co_return Guard(this);
}

void AsyncMutex::enqueue(Waiter w) {
    std::unique_lock<std::mutex> g(m_);
    if (!locked_) {
        // Released between the fast path and here: take it now, but complete through the executor.
        locked_ = true;
        g.unlock();
        boost::asio::post(w.executor, std::move(w.handler));
        return;
    }
    waiters_.push_back(std::move(w));
}

void AsyncMutex::unlock() {
    std::unique_lock<std::mutex> g(m_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    g.unlock();
    boost::asio::post(next.executor, std::move(next.handler));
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
