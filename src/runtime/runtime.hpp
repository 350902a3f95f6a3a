#pragma once
// The asynchronous runtime: I/O threads running C++20 coroutines, a separate pool for blocking jobs, the
// asynchronous FIFO mutex that guards all mutable server state, and permit pools taken without waiting.
//
// Kept free of Beast and Asio SSL so every handler can include it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bm {

class SerialWorker;

// I/O threads, each running an I/O context of its own, plus a pool for blocking jobs (password hashing, image
// work). Blocking jobs never run on the I/O threads.
//
// One context per thread rather than one context shared by all threads: a broadcast wakes hundreds of
// connections, and on a shared context every one of those wake-ups is handed to an idle thread through a
// condition variable, which cost more than the sends themselves. A context of its own for each thread is woken
// at most once per batch.
class Runtime {
public:
    // io_threads 0: one per processor the process may run on (its affinity; at least one).
    explicit Runtime(std::size_t io_threads = 0, std::size_t blocking_threads = 4);
    // Stops I/O, aborts the process-wide outbound client's requests (OutboundHttp::abort_requests), lets started
    // blocking jobs finish, then tears down pending tasks.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first context: the listener, signals and the server's own background tasks run here.
    boost::asio::io_context& io();
    boost::asio::any_io_executor executor() { return io().get_executor(); }
    // The contexts in turn, to spread connections over the threads.
    boost::asio::io_context& next_io();
    boost::asio::thread_pool& blocking() { return blocking_; }

    // Runs every context, the first on the calling thread, until `stop` (or until the first runs out of work,
    // which a listening server never does).
    void run();
    void stop();

    // The runtime of this process, while one exists (handlers reach the blocking pool through it).
    static Runtime* current();

    // Takes a serial worker into the runtime's keeping: it is joined with the blocking pool, before the I/O
    // contexts go, so that every completion it posts finds its context still there.
    void keep(std::shared_ptr<SerialWorker> worker);

private:
    class Context;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::atomic<std::size_t> next_{0};
    boost::asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
    std::vector<std::shared_ptr<SerialWorker>> kept_;
};

// One thread of its own that runs the jobs handed to it one after another, in the order given: work that must
// neither hold an I/O thread nor wait behind the blocking pool (the store's saves). Jobs go to it through
// run_blocking(worker.pool(), job). Joined by the runtime that keeps it (Runtime::keep), else when it goes.
class SerialWorker {
public:
    SerialWorker() : pool_(1) {}
    ~SerialWorker() { join(); }
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    boost::asio::thread_pool& pool() { return pool_; }
    // Waits until every job handed over so far has ended; the thread is gone afterwards.
    void join() { pool_.join(); }

private:
    boost::asio::thread_pool pool_;
};

// Blocking jobs (defined in runtime/blocking.hpp, which brings the channel they report through):
//
// run_blocking: runs `job` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the job's value. The job always runs to its end, also when the awaiting task is gone by then.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool& pool, F job);
// The same on the current runtime's blocking pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F job);
// run_blocking_for: waits at most `limit` for the value: nothing when the time ran out. The job still runs to
// its end; its late value is dropped.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> run_blocking_for(boost::asio::thread_pool& pool, F job,
                                                                               std::chrono::milliseconds limit);

// An asynchronous mutex: waiting suspends the coroutine, never its thread, and waiters are granted the lock
// strictly in the order they asked for it. No time-out: nobody needs one.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        // Releases early; the guard is empty afterwards.
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        bool owns_lock() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    // The lock when it is free and nobody waits for it, else nothing; never waits (synchronous callers: start-up,
    // tests).
    std::optional<Guard> try_lock();

    // Number of tasks waiting for the lock (tests and diagnostics).
    std::size_t waiting() const;

private:
    struct Waiter {
        boost::asio::any_io_executor executor;
        boost::asio::steady_timer wake;
        bool granted = false;  // under m_
    };
    void unlock();

    mutable std::mutex m_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A value reachable only through its AsyncMutex.
template <class T>
class Guarded {
public:
    template <class... A>
    explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

    class Lock {
    public:
        Lock(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }
        void release() {
            guard_.release();
            value_ = nullptr;
        }

    private:
        AsyncMutex::Guard guard_;
        T* value_;
    };

    boost::asio::awaitable<Lock> lock() {
        auto g = co_await mutex_.lock();
        co_return Lock(std::move(g), &value_);
    }

    AsyncMutex& mutex() { return mutex_; }

private:
    AsyncMutex mutex_;
    T value_;
};

// A counting semaphore that is only ever taken without waiting. A permit may be copied (for instance into a
// blocking job): it goes back to its pool when its last copy is gone.
class Permit {
public:
    Permit() = default;
    explicit operator bool() const { return token_ != nullptr; }

private:
    friend class PermitPool;
    explicit Permit(std::shared_ptr<void> token) : token_(std::move(token)) {}
    std::shared_ptr<void> token_;
};

class PermitPool {
public:
    explicit PermitPool(std::size_t permits);
    // A permit, or nothing when every permit is taken; never waits.
    std::optional<Permit> try_acquire();
    std::size_t available() const { return count_->load(); }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

}  // namespace bm
