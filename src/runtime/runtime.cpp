#include "runtime/runtime.hpp"

#include <sched.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "common/outbound_http.hpp"

namespace bm {

namespace {
std::atomic<Runtime*> g_current{nullptr};
}

// A context whose tear-down can be split in two: every context is shut down (its pending tasks destroyed)
// before any is destroyed, because a task destroyed on one context may still let go of sockets and timers that
// belong to another.
class Runtime::Context : public boost::asio::io_context {
public:
    Context() : boost::asio::io_context(1) {}
    void shut_down() { shutdown(); }
};

namespace {

// The processors this process may run on: a server pinned to two cores (taskset, a cgroup's cpuset) runs two I/O
// threads, not one per processor of the machine, which only took turns on those two.
std::size_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

}  // namespace

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
    if (io_threads == 0) io_threads = usable_processors();
    if (io_threads == 0) io_threads = 1;
    for (std::size_t i = 0; i < io_threads; ++i) contexts_.push_back(std::make_unique<Context>());
    g_current.store(this);
}

Runtime::~Runtime() {
    stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    // The outbound client's threads deliver their completions into these contexts too. Holding the receiver
    // weakly is not enough (a completion may have taken hold of it just before its context goes), so its
    // requests are cut short and its threads joined while the contexts still exist.
    outbound_http().abort_requests();
    // Jobs already running finish first; their results are posted to the stopped contexts and dropped with them.
    blocking_.join();
    for (auto& worker : kept_) worker->join();
    for (auto& c : contexts_) c->shut_down();
    // The first context is destroyed last: it holds the listener, which connections on the others point to.
    while (!contexts_.empty()) contexts_.pop_back();
    Runtime* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

boost::asio::io_context& Runtime::io() { return *contexts_.front(); }

boost::asio::io_context& Runtime::next_io() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::run() {
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
    for (auto& c : contexts_) guards.push_back(boost::asio::make_work_guard(*c));
    for (std::size_t i = 1; i < contexts_.size(); ++i) workers_.emplace_back([c = contexts_[i].get()] { c->run(); });
    contexts_.front()->run();
    // The first context ends the run: the others stop with it.
    stop();
    guards.clear();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

void Runtime::stop() {
    for (auto& c : contexts_) c->stop();
}

Runtime* Runtime::current() { return g_current.load(); }

void Runtime::keep(std::shared_ptr<SerialWorker> worker) { kept_.push_back(std::move(worker)); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard<std::mutex> g(m_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    {
        // Most takes find the lock free: no waiter, no timer.
        std::lock_guard<std::mutex> g(m_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
    }
    auto ex = co_await boost::asio::this_coro::executor;
    // The waiter sleeps on a timer of its own executor; the releasing task wakes it by cancelling that timer
    // through the same executor, so the timer is only ever touched there.
    auto waiter = std::make_shared<Waiter>(
        Waiter{ex, boost::asio::steady_timer(ex, boost::asio::steady_timer::time_point::max()), false});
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
