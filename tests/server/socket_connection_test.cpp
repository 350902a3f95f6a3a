#include "server/socket_connection.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "connections/limits.hpp"
#include "socket_fixture.hpp"

namespace bm {
namespace {

// While Bob's own message waits for the state lock, what others push to him is still written: a queue that is
// not drained while its connection waits overflows under many simultaneous senders.
TEST_F(SocketConnection, WritesOthersMessagesWhileItsOwnWaitsForTheLock) {
    connect_bob();
    hold_lock();
    const std::size_t before = wire_->written.size();
    socket_->deliver(Json{{"type", "history"}, {"roomId", kGeneral}}.dump());
    io_.poll();  // the message is taken and now waits for the lock
    EXPECT_EQ(wire_->written.size(), before);

    const Json envelope{{"event", Json{{"id", "e1"}, {"roomId", kGeneral}}}, {"type", "envelope"}};
    for (int i = 0; i < 3; ++i) send_to_connection(bob_entry(), envelope);
    io_.poll();
    ASSERT_EQ(wire_->written.size(), before + 3);
    EXPECT_EQ(wire_->written.back(), dump_compact(envelope));

    release();
    io_.poll();
    EXPECT_EQ(written_types().back(), "history");  // handled once the lock was free
    EXPECT_FALSE(wire_->close_code.has_value());
}

// What waits when the writer wakes goes out in one gathered write, in the order pushed.
TEST_F(SocketConnection, WaitingMessagesGoOutInOneWrite) {
    connect_bob();
    hold_lock();
    const std::size_t before = wire_->written.size();
    const std::size_t writes = wire_->writes;
    for (int i = 0; i < 5; ++i) send_to_connection(bob_entry(), Json{{"type", "filler"}, {"n", i}});
    release();
    io_.poll();
    ASSERT_EQ(wire_->written.size(), before + 5);
    EXPECT_EQ(wire_->writes, writes + 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(wire_->written[before + i], dump_compact(Json{{"type", "filler"}, {"n", i}}));
}

// The stop does not wait for a tick: a connection busy with its own message, or still waiting for its
// admission, gets its 1001 at once, and leaves the count the stop waits on. Its entry goes once the lock is
// free again.
TEST_F(SocketConnection, TheStopReachesAConnectionAtOnceWhateverItDoes) {
    for (const bool admitted : {true, false}) {
        SCOPED_TRACE(admitted ? "busy with its own message" : "waiting for its admission");
        *wire_ = Wire{};
        app_.sockets = std::make_shared<RunningSockets>();
        if (admitted) {
            connect_bob();
            hold_lock();
            socket_->deliver(Json{{"type", "history"}, {"roomId", kGeneral}}.dump());
        } else {
            hold_lock();
            start_bob();
        }
        step();
        EXPECT_EQ(app_.sockets->count(), 1u);
        app_.sockets->stop();
        step();
        ASSERT_TRUE(wire_->close_code.has_value());
        EXPECT_EQ(*wire_->close_code, 1001);
        EXPECT_EQ(wire_->close_reason, "Reconnect to the community");
        EXPECT_EQ(app_.sockets->count(), 0u);
        release();
        step();
        hold_lock();
        EXPECT_TRUE(locked_state().live_connections.empty());
        release();
    }
}

// An overflow while the tick waits for the lock removes the entry before the tick looks for it: the close is
// still 1001, not the 4003 of a member who left.
TEST_F(SocketConnection, OverflowClosesWithReconnectEvenAfterTheEntryWasRemoved) {
    connect_bob();
    hold_lock();
    io_.run_for(1100ms);  // the next tick is due and waits for the lock
    ConnectionEntry& entry = bob_entry();
    PushOutcome last = PushOutcome::pushed;
    for (std::size_t i = 0; i <= OUTBOUND_CAPACITY && last == PushOutcome::pushed; ++i) {
        last = send_to_connection(entry, Json{{"type", "filler"}, {"n", i}});
    }
    EXPECT_EQ(last, PushOutcome::full);
    ASSERT_TRUE(entry.closed->load());
    broadcast_snapshots(locked_state());  // prunes the marked entry
    EXPECT_TRUE(locked_state().live_connections.empty());
    release();
    io_.poll();
    ASSERT_TRUE(wire_->close_code.has_value());
    EXPECT_EQ(*wire_->close_code, 1001);
    EXPECT_EQ(wire_->close_reason, "Reconnect to the community");
}

// A member removed from the table without an overflow (leaving through the HTTP API) still gets 4003.
TEST_F(SocketConnection, RemovedEntryWithoutOverflowClosesAsLeft) {
    connect_bob();
    hold_lock();
    locked_state().live_connections.clear();
    release();
    io_.run_for(1100ms);
    ASSERT_TRUE(wire_->close_code.has_value());
    EXPECT_EQ(*wire_->close_code, 4003);
    EXPECT_EQ(wire_->close_reason, "Left server");
}


// A member past their socket allowance has their reader paused, not their connection closed: the next message
// stays unread until the debt is paid off, then is read and answered by the commit. The allowance's clock is a manual one, so the
// pause ends only when the test moves it, however long the timers really wait.
TEST_F(SocketConnection, PastItsAllowanceTheReaderPausesAndTheConnectionStays) {
    app_.connection_limits = new_connection_limits(allowance_clock_);
    app_.connection_limits->allowances.set_rate(ByteRate{1000, 10000});  // 1,000 B, then 10,000 B a second
    connect_bob();
    // 3,000 bytes and a little of a type no command has: answered, and a little over 2,000 bytes past the
    // allowance (0.2 s to pay off).
    socket_->deliver(Json{{"type", "volume"}, {"pad", std::string(3000, 'x')}}.dump());
    step();
    ASSERT_EQ(type_of(wire_->written.back()), "error");
    const char* event_id = "e0000000-0000-4000-8000-000000000001";
    socket_->deliver(Json{{"type", "envelope"}, {"id", event_id}, {"roomId", kGeneral}, {"kind", "init"},
                          {"data", "QUJD"}}.dump());
    io_.restart();
    io_.run_for(300ms);  // past the pause in real time; not on the allowance's clock
    step();
    EXPECT_EQ(wire_->inbox.size(), 1u);
    EXPECT_EQ(type_of(wire_->written.back()), "error");
    EXPECT_FALSE(wire_->close_code.has_value());
    EXPECT_FALSE(wire_->aborted);

    allowance_clock_.advance(250ms);
    io_.restart();
    io_.run_for(300ms);  // the paused reader looks again once its timer ends
    step();
    EXPECT_TRUE(wire_->inbox.empty());
    auto answer = parse_json(wire_->written.back());
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(str_field(*answer, "eventId"), event_id);  // the room's rules answer it (Bob did not create it)
    EXPECT_FALSE(wire_->close_code.has_value());
}

// The reader parks behind its own message while that waits for the state lock; no pong can be read meanwhile.
// Only silence while a read was pending counts, including a park still going on when the limit is checked.
TEST(PongWatch, CountsOnlySilenceWhileAReadWasPending) {
    using T = PongWatch::TimePoint;
    const T t0{};
    struct Step {
        enum Kind { pong, park, unpark } kind;
        int at_s;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int checked_at_s;
        int silence_s;
    };
    const std::vector<Case> cases = {
        {"silent reader", {}, 70, 70},
        {"pong resets", {{Step::pong, 50}}, 70, 20},
        {"park over", {{Step::park, 10}, {Step::unpark, 60}}, 70, 20},
        {"park going on", {{Step::park, 10}}, 70, 10},
        {"two parks", {{Step::park, 5}, {Step::unpark, 35}, {Step::park, 40}}, 100, 10},
        {"pong during no park", {{Step::park, 5}, {Step::unpark, 15}, {Step::pong, 20}, {Step::park, 30}}, 90, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PongWatch watch(t0);
        for (const Step& step : c.steps) {
            const T at = t0 + std::chrono::seconds(step.at_s);
            if (step.kind == Step::pong) watch.pong(at);
            if (step.kind == Step::park) watch.parked(at);
            if (step.kind == Step::unpark) watch.unparked(at);
        }
        EXPECT_EQ(watch.silence(t0 + std::chrono::seconds(c.checked_at_s)), std::chrono::seconds(c.silence_s));
    }
}

// The tick, ping and pong rules on a manual clock: each step advances the clock, then records a pong, a ping
// sent or a tick taken, or asks the rules what a tick would do.
TEST(KeepAlive, TickPingAndPongRulesOnTheOneClock) {
    using Verdict = KeepAlive::Verdict;
    struct Step {
        int advance_ms;
        enum Kind { check, pong, pinged } kind;
        Verdict expected = Verdict::keep;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"quiet at first", {{0, Step::check}, {30000, Step::check}}},
        {"ping once 30 s have passed", {{30001, Step::check, Verdict::ping}}},
        {"a ping restarts the interval",
         {{30001, Step::pinged}, {30000, Step::check}, {1, Step::check, Verdict::ping}}},
        {"cut after 65 s of silence", {{65000, Step::pinged}, {0, Step::check}, {1, Step::check, Verdict::cut}}},
        {"a pong keeps the client", {{60000, Step::pong}, {35000, Step::pinged}, {6000, Step::check}}},
        {"silence counts from the last pong", {{60000, Step::pong}, {65001, Step::check, Verdict::cut}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        KeepAlive keep_alive(clock.monotonic_now());
        clock.advance(std::chrono::seconds(5));  // admission took a while: it does not count as silence
        keep_alive.start(clock.monotonic_now());
        for (const Step& step : c.steps) {
            clock.advance(std::chrono::milliseconds(step.advance_ms));
            const auto now = clock.monotonic_now();
            if (step.kind == Step::pong) keep_alive.pongs.pong(now);
            if (step.kind == Step::pinged) keep_alive.pinged(now);
            if (step.kind == Step::check) {
                EXPECT_EQ(keep_alive.check(now), step.expected);
            }
        }
    }
}

TEST(KeepAlive, MissedTicksFollowOneAnotherUntilCaughtUp) {
    ManualClock clock;
    KeepAlive keep_alive(clock.monotonic_now());
    keep_alive.start(clock.monotonic_now());
    EXPECT_TRUE(keep_alive.tick_due(clock.monotonic_now()));  // the first tick fires at once
    keep_alive.tick_taken();
    EXPECT_FALSE(keep_alive.tick_due(clock.monotonic_now()));
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(keep_alive.tick_due(clock.monotonic_now()));
    clock.advance(std::chrono::milliseconds(2501));  // 3.5 s in: the ticks of 1, 2 and 3 s are due in turn
    int taken = 0;
    while (keep_alive.tick_due(clock.monotonic_now())) {
        keep_alive.tick_taken();
        ++taken;
    }
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(keep_alive.next_tick() - clock.monotonic_now(), std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace bm
