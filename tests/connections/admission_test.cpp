#include "connections/admission.hpp"
#include "connections/limits.hpp"

#include <string>

#include <gtest/gtest.h>

namespace bm {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

const Instant t0 = Instant{} + 1000s;

std::string refusal(const Status& s) { return s.ok() ? std::string("admitted") : s.error().message; }

TEST(Admission, FifthSocketOfAMemberIsRefusedButCounted) {
    AdmissionCounters c;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.admit("bm_a", t0).ok());
    EXPECT_EQ(refusal(c.admit("bm_a", t0)), "Too many connections");
    EXPECT_EQ(c.user_attempts["bm_a"].count, 5u);
    EXPECT_EQ(c.global_count, 5u);
    EXPECT_EQ(c.total_active, 4u);
    EXPECT_EQ(c.user_active["bm_a"], 4u);

    // Closing one frees its place at once; the attempt windows stay as they were.
    c.release("bm_a");
    EXPECT_EQ(c.total_active, 3u);
    EXPECT_EQ(c.user_attempts["bm_a"].count, 5u);
    EXPECT_TRUE(c.admit("bm_a", t0).ok());
}

TEST(Admission, MemberWindowIsFixedAndRestartsAfterSixtySeconds) {
    AdmissionCounters c;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(c.admit("bm_a", t0 + std::chrono::seconds(i)).ok()) << i;
        c.release("bm_a");  // closed connections still used their attempts
    }
    EXPECT_EQ(refusal(c.admit("bm_a", t0 + 59s)), "Too many connection attempts");
    EXPECT_EQ(refusal(c.admit("bm_a", t0 + 59999ms)), "Too many connection attempts");
    // The window started with the first attempt: exactly 60 seconds later it is pruned.
    EXPECT_TRUE(c.admit("bm_a", t0 + 60s).ok());
    EXPECT_EQ(c.user_attempts["bm_a"].count, 1u);
    EXPECT_EQ(c.user_attempts["bm_a"].start, t0 + 60s);
    // Another member is unaffected throughout.
    EXPECT_TRUE(c.admit("bm_b", t0 + 60s).ok());
}

TEST(Admission, RefusedByMemberWindowDoesNotCountServerWide) {
    AdmissionCounters c;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(c.admit("bm_a", t0).ok());
        c.release("bm_a");
    }
    EXPECT_EQ(c.global_count, 20u);
    EXPECT_FALSE(c.admit("bm_a", t0).ok());
    EXPECT_EQ(c.global_count, 20u);
}

TEST(Admission, ServerWindowAllowsSixHundredAttempts) {
    AdmissionCounters c;
    int admitted = 0;
    for (int m = 0; m < 30; ++m) {
        for (int i = 0; i < 20; ++i) {
            const std::string id = "bm_" + std::to_string(m);
            if (c.admit(id, t0 + 1s).ok()) {
                ++admitted;
                c.release(id);
            }
        }
    }
    EXPECT_EQ(admitted, 600);
    EXPECT_EQ(refusal(c.admit("bm_new", t0 + 2s)), "Too many connection attempts");
    // The refused attempt used one of the member's attempts but not a server-wide one.
    EXPECT_EQ(c.user_attempts["bm_new"].count, 1u);
    EXPECT_EQ(c.global_count, 600u);
    EXPECT_EQ(refusal(c.admit("bm_new", t0 + 1s + 59s)), "Too many connection attempts");
    // The attempt that finds the server window 60 seconds old restarts it with count 1.
    EXPECT_TRUE(c.admit("bm_new", t0 + 1s + 60s).ok());
    EXPECT_EQ(c.global_count, 1u);
    EXPECT_EQ(*c.global_start, t0 + 1s + 60s);
}

TEST(Admission, FiveHundredTwelveSocketsInAll) {
    AdmissionCounters c;
    for (int m = 0; m < 128; ++m) {
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.admit("bm_" + std::to_string(m), t0).ok());
    }
    EXPECT_EQ(c.total_active, MAX_SOCKETS);
    EXPECT_EQ(refusal(c.admit("bm_late", t0)), "Too many connections");
    // Counted by the earlier steps, not by the one that refused.
    EXPECT_EQ(c.user_attempts["bm_late"].count, 1u);
    EXPECT_EQ(c.global_count, 513u);
    EXPECT_FALSE(c.user_active.contains("bm_late"));
    c.release("bm_0");
    EXPECT_TRUE(c.admit("bm_late", t0).ok());
}

TEST(Admission, TrackedMembersAreBounded) {
    AdmissionCounters c;
    for (std::size_t m = 0; m < MAX_TRACKED_USERS; ++m) {
        c.user_attempts.emplace("bm_" + std::to_string(m), MonotonicWindow{t0, 1});
    }
    EXPECT_EQ(refusal(c.admit("bm_other", t0 + 10s)), "Connection admission busy");
    EXPECT_FALSE(c.user_attempts.contains("bm_other"));
    EXPECT_EQ(c.global_count, 0u);
    // Members holding a live window still get in.
    EXPECT_TRUE(c.admit("bm_7", t0 + 10s).ok());
    // Once the windows have aged out they are pruned and there is room again.
    EXPECT_TRUE(c.admit("bm_other", t0 + 60s).ok());
    EXPECT_EQ(c.user_attempts.size(), 1u);
}

TEST(Admission, ReleaseRemovesTheMemberEntryAtZero) {
    AdmissionCounters c;
    ASSERT_TRUE(c.admit("bm_a", t0).ok());
    ASSERT_TRUE(c.admit("bm_a", t0).ok());
    c.release("bm_a");
    EXPECT_EQ(c.user_active["bm_a"], 1u);
    c.release("bm_a");
    EXPECT_FALSE(c.user_active.contains("bm_a"));
    EXPECT_EQ(c.total_active, 0u);
}

TEST(ConnectionGuard, DroppingReturnsTheSlotExactlyOnce) {
    ManualClock clock;
    auto limits = new_connection_limits(clock);
    {
        auto first = admit_connection(limits, "bm_a");
        ASSERT_TRUE(first.ok());
        auto second = admit_connection(limits, "bm_a");
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(limits->counters.total_active, 2u);
        // Moving a guard moves the slot; only the last owner returns it.
        ConnectionGuard moved = std::move(*first);
        EXPECT_EQ(limits->counters.total_active, 2u);
        release_connection(std::move(moved));
        EXPECT_EQ(limits->counters.total_active, 1u);
        EXPECT_EQ(limits->counters.user_active["bm_a"], 1u);
    }
    EXPECT_EQ(limits->counters.total_active, 0u);
    EXPECT_FALSE(limits->counters.user_active.contains("bm_a"));
}

TEST(ConnectionGuard, WindowsFollowTheInjectedMonotonicClock) {
    ManualClock clock;
    auto limits = new_connection_limits(clock);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(admit_connection(limits, "bm_a").ok());
    auto refused = admit_connection(limits, "bm_a");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Too many connection attempts");
    clock.advance(std::chrono::seconds(60));
    EXPECT_TRUE(admit_connection(limits, "bm_a").ok());
}

}  // namespace
}  // namespace bm
