#include "connections/allowance.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connections/limits.hpp"

namespace bm {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Each step moves the clock, then charges a member's socket with some bytes (or only looks), and says how long
// each named member's readers then wait. The allowance here: 1,000 bytes, then 1,000 a second.
TEST(SocketAllowances, StepsOfOneMembersSocketsAndAnother) {
    struct Step {
        int advance_ms;
        const char* member;
        std::size_t bytes;  // 0: only look
        int alice_waits_ms;
        int bob_waits_ms;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"the burst, then a pause for the debt",
         {{0, "alice", 1000, 0, 0}, {0, "alice", 500, 500, 0}, {250, "alice", 0, 250, 0}, {250, "alice", 0, 0, 0}}},
        {"every socket of a member draws on one allowance",
         {{0, "alice", 600, 0, 0}, {0, "alice", 600, 200, 0}, {0, "alice", 600, 800, 0}}},
        {"another member keeps their own", {{0, "alice", 3000, 2000, 0}, {0, "bob", 1000, 2000, 0}}},
        {"refills at the rate up to the burst, no further",
         {{0, "alice", 1000, 0, 0}, {10000, "alice", 1500, 500, 0}}},
        {"a pause while being charged more deepens",
         {{0, "alice", 2000, 1000, 0}, {400, "alice", 0, 600, 0}, {0, "alice", 400, 1000, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketAllowances allowances(ByteRate{1000, 1000});
        std::chrono::steady_clock::time_point now{};
        for (const Step& step : c.steps) {
            now += ms(step.advance_ms);
            if (step.bytes > 0) (void)allowances.charge(step.member, step.bytes, now);
            EXPECT_EQ(std::chrono::round<ms>(allowances.pause("alice", now)), ms(step.alice_waits_ms));
            EXPECT_EQ(std::chrono::round<ms>(allowances.pause("bob", now)), ms(step.bob_waits_ms));
        }
    }
}

// A member whose sockets all went keeps their debt and their refilling bucket: reconnecting brings no new burst.
// Buckets full again are forgotten once the table is past its sweep size, and only those.
TEST(SocketAllowances, BucketsOutliveSocketsUntilFullAgain) {
    SocketAllowances allowances(ByteRate{1000, 1000});
    std::chrono::steady_clock::time_point now{};
    (void)allowances.charge("alice", 1500, now);
    for (std::size_t i = 1; i < SocketAllowances::kSweepAt; ++i) (void)allowances.charge("m" + std::to_string(i), 10, now);
    EXPECT_EQ(allowances.members(), SocketAllowances::kSweepAt);
    now += 100ms;  // the small ones are full again; Alice still owes
    (void)allowances.charge("newcomer", 10, now);
    EXPECT_EQ(allowances.members(), 2u);
    EXPECT_EQ(std::chrono::round<ms>(allowances.pause("alice", now)), 400ms);
}

TEST(SocketAllowances, TestOverrideText) {
    struct Case {
        const char* text;
        bool valid;
        double burst, rate;
    };
    const Case cases[] = {
        {"4096,1024", true, 4096, 1024}, {"1,1", true, 1, 1},    {"0,1024", false, 0, 0}, {"4096,0", false, 0, 0},
        {"4096", false, 0, 0},           {"4096,", false, 0, 0}, {"x,1", false, 0, 0},    {"1,1,1", false, 0, 0},
        {" 1,1", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<ByteRate> rate = parse_byte_rate(c.text);
        ASSERT_EQ(rate.has_value(), c.valid);
        if (!rate) continue;
        EXPECT_EQ(rate->burst, c.burst);
        EXPECT_EQ(rate->per_second, c.rate);
    }
}

}  // namespace
}  // namespace bm
