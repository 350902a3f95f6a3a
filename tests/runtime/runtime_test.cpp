// The asynchronous mutex, permit pools and blocking jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace bm {
namespace {

namespace asio = boost::asio;

// Runs the context on `threads` threads until it runs out of work.
void run_on_threads(asio::io_context& io, int threads) {
    std::vector<std::thread> pool;
    // The calling thread is the last runner, so `threads` counts it: run_on_threads(io, 4) starts
    // three helpers here. Each run returns once the context has no work left, and the joins then
    // wait for the helpers.
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
}

// Each of the 200 tasks gets its own strand, so tasks may run at the same time on the four threads
// and only the mutex keeps them apart. `inside` counts current holders and `max_inside` records
// the highest count ever seen.
TEST(AsyncMutex, AdmitsOneHolderAtATimeAcrossThreads) {
    asio::io_context io;
    AsyncMutex mutex;
    std::atomic<int> inside{0}, max_inside{0}, done{0};
    int unguarded_counter = 0;  // plain int: only safe if the mutex really excludes
    constexpr int kTasks = 200;
    for (int i = 0; i < kTasks; ++i)
        asio::co_spawn(
            asio::make_strand(io),
            [&]() -> asio::awaitable<void> {
                auto guard = co_await mutex.lock();
                int now = ++inside;
                int seen = max_inside.load();
                // This is a lock-free maximum. On failure compare_exchange_weak reloads `seen`, so
                // the loop ends once max_inside already holds at least `now` or this store wins. A
                // spurious failure just tries again.
                while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
                }
                // Suspend while holding the lock, so other threads get a chance to break in.
                auto ex = co_await asio::this_coro::executor;
                co_await asio::post(ex, asio::use_awaitable);
                // The read, yield and write of the plain counter are split apart. If two holders
                // were ever inside at once, one increment would likely be lost and
                // unguarded_counter would end below kTasks.
                int v = unguarded_counter;
                std::this_thread::yield();
                unguarded_counter = v + 1;
                --inside;
                ++done;
            },
            asio::detached);
    run_on_threads(io, 4);
    EXPECT_EQ(done.load(), kTasks);
    EXPECT_EQ(max_inside.load(), 1);
    EXPECT_EQ(unguarded_counter, kTasks);
    // Once all 200 tasks have finished, no task may still be queued for the lock.
    EXPECT_EQ(mutex.waiting(), 0u);
}

TEST(AsyncMutex, GrantsWaitersInArrivalOrder) {
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<int> order;
    std::vector<int> expected;
    // Everything runs on one thread, so the order of grants depends only on the mutex's queue and
    // not on thread timing.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto holder = co_await mutex.lock();
            auto ex = co_await asio::this_coro::executor;
            // Waiters arrive one by one while the lock is held: each is enqueued before the next one starts.
            for (int i = 0; i < 10; ++i) {
                expected.push_back(i);
                asio::co_spawn(
                    ex,
                    [&, i]() -> asio::awaitable<void> {
                        auto g = co_await mutex.lock();
                        order.push_back(i);
                        // Yield while holding it: later arrivals must still wait their turn.
                        auto ex = co_await asio::this_coro::executor;
                        co_await asio::post(ex, asio::use_awaitable);
                    },
                    asio::detached);
                // The holder re-posts itself until waiter i has actually queued. This makes waiter
                // i enqueue before waiter i + 1 is spawned; without it, spawn order alone would
                // not fix arrival order.
                while (mutex.waiting() < static_cast<std::size_t>(i + 1))
                    co_await asio::post(ex, asio::use_awaitable);
            }
            // A newcomer after the release must queue behind all ten.
            holder.release();
            // Ten waiters are already queued when this lock() is asked. The expected order puts 99
            // last, so the release must hand the lock to the queue's head rather than to whoever
            // asks next.
            auto late = co_await mutex.lock();
            order.push_back(99);
        },
        asio::detached);
    io.run();
    // The expected sequence is 0 through 9, then 99 from the late arrival.
    expected.push_back(99);
    EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, WaitingSuspendsTheTaskNotItsThread) {
    // One thread: if a waiter blocked its thread, the holder could never run again to release.
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> log;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto g = co_await mutex.lock();
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    auto g2 = co_await mutex.lock();
                    log.push_back("second");
                },
                asio::detached);
            // The two posts give the second task time to reach its lock() and suspend there.
            // "first releases" is logged while g is still held, so "second" can only come after
            // it.
            co_await asio::post(io, asio::use_awaitable);
            co_await asio::post(io, asio::use_awaitable);
            log.push_back("first releases");
        },
        asio::detached);
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"first releases", "second"}));
}

TEST(Guarded, LockGivesTheValueAndReleaseLetsTheNextIn) {
    asio::io_context io;
    Guarded<std::vector<int>> guarded(std::vector<int>{1});
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // a.release() frees the lock in mid-scope. Without it, the next lock() on this same
            // task would queue behind its own hold.
            auto a = co_await guarded.lock();
            a->push_back(2);
            a.release();
            auto b = co_await guarded.lock();
            b->push_back(3);
        },
        asio::detached);
    io.run();
    // The value is read back through a fresh lock. restart() is needed because the earlier run()
    // returned once its work ran out. use_future hands the coroutine's result to f.get().
    auto f = asio::co_spawn(
        io, [&]() -> asio::awaitable<std::vector<int>> { co_return *co_await guarded.lock(); }, asio::use_future);
    io.restart();
    io.run();
    EXPECT_EQ(f.get(), (std::vector<int>{1, 2, 3}));
}

TEST(PermitPool, NonWaitingAcquireHandsOutAtMostItsPermits) {
    struct Case {
        std::size_t permits;
        int attempts;
        int granted;
    };
    // Each case lists permits, attempts and granted, where granted is min(permits, attempts): 2
    // permits with 3 tries grants 2, 2 permits with 1 try grants 1, and 0 permits grants none.
    for (const Case& c : {Case{1, 3, 1}, Case{2, 3, 2}, Case{2, 1, 1}, Case{0, 2, 0}}) {
        PermitPool pool(c.permits);
        std::vector<Permit> held;
        for (int i = 0; i < c.attempts; ++i)
            if (auto p = pool.try_acquire()) held.push_back(std::move(*p));
        EXPECT_EQ(static_cast<int>(held.size()), c.granted) << "permits " << c.permits;
        // Dropping every held permit must bring available() back to the full count.
        held.clear();
        EXPECT_EQ(pool.available(), c.permits);
    }
}

TEST(PermitPool, PermitReturnsWhenItsLastCopyIsGone) {
    PermitPool pool(1);
    auto p = pool.try_acquire();
    ASSERT_TRUE(p && *p);
    Permit copy = *p;  // e.g. handed into a blocking job
    p.reset();
    // Copies share one hold: resetting the optional still leaves `copy` holding the single permit,
    // so a new acquire fails.
    EXPECT_FALSE(pool.try_acquire()) << "a copy still holds the permit";
    // Assigning an empty Permit drops the last copy, and the permit goes back to the pool.
    copy = Permit{};
    EXPECT_TRUE(pool.try_acquire());
}

TEST(PermitPool, ConcurrentAcquiresNeverOvershoot) {
    PermitPool pool(2);
    std::atomic<int> holding{0}, max_holding{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Eight threads each try 2000 acquires against two permits. `holding` counts the
            // winners inside at the same time, and max_holding must never exceed 2.
            for (int i = 0; i < 2000; ++i) {
                if (auto p = pool.try_acquire()) {
                    int now = ++holding;
                    int seen = max_holding.load();
                    while (now > seen && !max_holding.compare_exchange_weak(seen, now)) {
                    }
                    --holding;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(max_holding.load(), 2);
    // Every permit taken in the loop is released at the end of its if-block, so both are free
    // again.
    EXPECT_EQ(pool.available(), 2u);
}

TEST(RunBlocking, RunsOffTheIoThreadAndResumesWithTheValue) {
    asio::io_context io;
    asio::thread_pool pool(2);
    std::thread::id io_thread, job_thread;
    auto f = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<int> {
            io_thread = std::this_thread::get_id();
            int v = co_await run_blocking(pool, [&] {
                job_thread = std::this_thread::get_id();
                return 42;
            });
            // The job ran on the pool, but the await must resume on the thread driving io.run().
            EXPECT_EQ(std::this_thread::get_id(), io_thread);
            co_return v;
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(f.get(), 42);
    EXPECT_NE(io_thread, job_thread);
    // Joining lets the pool's threads finish before the test's locals go out of scope.
    pool.join();
}

TEST(RunBlocking, PermitTravellingWithAJobReturnsWhenTheJobEnds) {
    asio::io_context io;
    asio::thread_pool pool(1);
    PermitPool permits(1);
    std::optional<bool> refused_while_running;
    auto f = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<int> {
            // The one-permit pool is fresh, so this acquire succeeds and *permit is valid.
            auto permit = permits.try_acquire();
            // Named: g++ 12 destroys a capturing lambda written inside a co_await twice (the permit with it).
            auto job = [&, permit = std::move(*permit)] {
                // This runs on the pool thread while the job's capture holds the only permit, so a
                // second try_acquire must fail.
                refused_while_running = !permits.try_acquire().has_value();
                return 1;
            };
            int v = co_await run_blocking(pool, std::move(job));
            co_return v;
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(f.get(), 1);
    // The pool is joined before checking available(). The permit comes back only when the job
    // object and its captured copy are destroyed.
    pool.join();
    EXPECT_EQ(refused_while_running, true);
    EXPECT_EQ(permits.available(), 1u);
}

TEST(RunBlockingFor, GivesUpAtTheLimitWhileTheJobRunsToItsEnd) {
    asio::io_context io;
    asio::thread_pool pool(1);
    std::latch release_job(1);
    std::atomic<bool> job_finished{false};
    auto f = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::optional<int>> {
            co_return co_await run_blocking_for(
                pool,
                [&] {
                    release_job.wait();  // held until the waiter has given up
                    job_finished = true;
                    return 7;
                },
                std::chrono::milliseconds(1));
        },
        asio::use_future);
    // io.run() returns after the 1 ms limit, and the coroutine yields nullopt while the job still
    // waits on the latch.
    io.run();
    EXPECT_EQ(f.get(), std::nullopt);
    // count_down releases the job so that pool.join() can return. job_finished then shows the job
    // ran to its end even though its waiter gave up.
    release_job.count_down();
    pool.join();
    EXPECT_TRUE(job_finished.load());
}

TEST(RunBlockingFor, DeliversAValueThatArrivesInTime) {
    asio::io_context io;
    asio::thread_pool pool(1);
    auto f = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::optional<std::string>> {
            // A one-hour limit is never reached here, so the job's value is delivered.
            co_return co_await run_blocking_for(pool, [] { return std::string("done"); }, std::chrono::hours(1));
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(f.get(), std::optional<std::string>("done"));
    pool.join();
}

TEST(AwaitCallback, ResumesOnTheTasksOwnStrandWhenCompletedFromForeignThreads) {
    asio::io_context io;
    asio::thread_pool foreign(3);
    std::atomic<int> correct{0};
    constexpr int kTasks = 200;
    for (int i = 0; i < kTasks; ++i) {
        auto strand = asio::make_strand(io);
        asio::co_spawn(
            strand,
            [&, i, strand]() -> asio::awaitable<void> {
                // The callback is completed from a foreign pool thread. A task counts as correct
                // only if it resumed with i + 1 and on its own strand.
                int v = co_await await_callback<int>([&foreign, i](std::function<void(int)> done) {
                    asio::post(foreign, [done, i] { done(i + 1); });
                });
                if (v == i + 1 && strand.running_in_this_thread()) ++correct;
            },
            asio::detached);
    }
    run_on_threads(io, 4);
    // foreign is joined after io has run dry, so every callback had already been delivered.
    foreign.join();
    EXPECT_EQ(correct.load(), kTasks);
}

}  // namespace
}  // namespace bm
