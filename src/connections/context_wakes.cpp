/*
 * Gathers wake-up callbacks per I/O context in an asio service, so that one posted handler runs
 * all the wake-ups queued at the time. context_waker finds or creates the service of the
 * executor's context. It returns a callable that queues the wake and posts a handler only when
 * none is pending.
 */
#include "connections/context_wakes.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace bm {

namespace asio = boost::asio;

namespace {

using Wake = std::shared_ptr<const std::function<void()>>;

// One per I/O context: the wake-ups waiting for it, and whether a handler to run them is already posted.
class ContextWakes : public asio::execution_context::service {
public:
    using key_type = ContextWakes;
    static inline asio::execution_context::id id;

    explicit ContextWakes(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add(const asio::any_io_executor& ex, const Wake& wake) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(wake);
            if (posted_) return;
            posted_ = true;
        }
        // Posted after the lock is released; the handler captures the service, which lives as long
        // as its context.
        asio::post(ex, [this] { run(); });
    }

private:
    void shutdown() override {
        std::lock_guard lock(mutex_);
        pending_.clear();
    }

    void run() {
        std::vector<Wake> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(pending_);
            // posted_ is cleared before the batch runs, so a wake-up added meanwhile posts its own
            // handler instead of sitting in pending_ with no handler coming.
            posted_ = false;
        }
        for (const Wake& wake : batch) (*wake)();
        batch.clear();
        std::lock_guard lock(mutex_);
        if (pending_.empty()) pending_.swap(batch);  // keeps the room for the next burst
    }

    std::mutex mutex_;
    std::vector<Wake> pending_;
    bool posted_ = false;
};

}  // namespace

std::function<void()> context_waker(const asio::any_io_executor& ex, std::function<void()> wake) {
    ContextWakes& wakes = asio::use_service<ContextWakes>(asio::query(ex, asio::execution::context));
    // Wrapping the function once means each call of the returned waker copies a shared pointer
    // rather than the function.
    auto shared = std::make_shared<const std::function<void()>>(std::move(wake));
    return [&wakes, ex, shared] { wakes.add(ex, shared); };
}

}  // namespace bm
