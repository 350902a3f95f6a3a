// The parked budget: which HTTP/2 connection waiting for a peer that does not read is cut when the budget or a
// peer's share is full.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "net/shares/parked.hpp"

namespace bm::net {
namespace {

using boost::asio::ip::make_address;
using Clock = ParkedTable::Clock;

const Clock::time_point t0{};
Clock::time_point at(int s) { return t0 + std::chrono::seconds(s); }

struct Step {
    const char* name;
    const char* peer;             // park from here, or empty to let `leave` go
    int since = 0;                // when its write began
    std::size_t bytes = 0;
    std::vector<int> evicted{};   // steps whose connections are cut
    int leave = -1;
};

// Runs the steps on one table and checks whom each parking evicts.
void run(ParkedTable& t, const std::vector<Step>& steps) {
    std::vector<ParkedTable::Id> ids;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (!*s.peer) {
            t.leave(ids.at(s.leave));
            ids.push_back(0);
            t.check_ForTest();
            continue;
        }
        auto p = t.park(make_address(s.peer), at(s.since), s.bytes);
        ids.push_back(p.id);
        std::vector<ParkedTable::Id> want;
        for (int i : s.evicted) want.push_back(i == static_cast<int>(ids.size()) - 1 ? p.id : ids.at(i));
        EXPECT_EQ(p.evicted, want);
        t.check_ForTest();
    }
}

TEST(ParkedTable, PastTheBudgetTheLongestWaitingWriteGoesFirst) {
    ParkedTable t(400);
    run(t, {
        {"0: a, write waiting since 3", "10.0.0.1", 3, 100},
        {"1: b, since 1", "10.0.0.2", 1, 100},
        {"2: c, since 4", "10.0.0.3", 4, 100},
        {"3: d, since 2: the budget is full", "10.0.0.4", 2, 100},
        {"4: e over it: b waited longest, though it parked after a", "10.0.0.5", 5, 100, {1}},
        {"5: f, whose write began first, goes itself", "10.0.0.6", 0, 100, {5}},
        {"6: d leaves (its peer read)", "", 0, 0, {}, 3},
        {"7: g fits in d's room", "10.0.0.7", 6, 100},
        {"8: h: d is gone, so d's wait counts for nothing; a goes", "10.0.0.8", 7, 100, {0}},
    });
    EXPECT_EQ(t.used(), 400u);
    EXPECT_EQ(t.parked(), 4u);
}

TEST(ParkedTable, ThePeerHoldingTheMostGivesWayFirst) {
    ParkedTable t(1000);  // a quarter: 250 per peer
    run(t, {
        {"0: a holds 200, waiting longest of all", "10.0.0.1", 1, 200},
        {"1: b 240", "10.0.0.2", 5, 240},
        {"2: c 240", "10.0.0.3", 4, 240},
        {"3: d 240", "10.0.0.4", 6, 240},
        {"4: e over the budget: of b, c and d (most), c waited longest", "10.0.0.5", 8, 100, {2}},
        {"5: a 40 more: 240, within its share and the budget", "10.0.0.1", 9, 40},
        {"6: f over it: a, b and d hold 240 each, and a's first write waited longest", "10.0.0.6", 10, 200, {0}},
    });
    EXPECT_EQ(t.peer_bytes(make_address("10.0.0.1")), 40u);
}

TEST(ParkedTable, OnePeerHoldsAQuarterBeyondItsOneConnection) {
    ParkedTable t(400);  // 100 per peer
    run(t, {
        {"0: one connection over the share is allowed", "2001:db8:1:2::1", 5, 150},
        {"1: the same /64 again: its longest-waiting write (the newcomer's) goes", "2001:db8:1:2::2", 3, 10, {1}},
        {"2: and again, later: the first goes, the newcomer fits", "2001:db8:1:2::3", 7, 60, {0}},
        {"3: two that fit the share together", "2001:db8:1:2::4", 8, 40},
        {"4: another /64 is not touched", "2001:db8:1:3::1", 1, 100},
    });
    EXPECT_EQ(t.peer_bytes(make_address("2001:db8:1:2::ffff")), 100u);
    EXPECT_EQ(t.used(), 200u);
}

TEST(ParkedWrites, CutsTheEvictedOnceAndForgetsThoseThatLeave) {
    ParkedWrites w(200);
    std::vector<std::string> cut;
    auto cutter = [&cut](std::string name) { return [&cut, name] { cut.push_back(name); }; };
    auto a = w.park(make_address("10.0.0.1"), at(1), 100, 0, cutter("a"));
    auto b = w.park(make_address("10.0.0.2"), at(2), 100, 0, cutter("b"));
    b.reset();
    auto c = w.park(make_address("10.0.0.3"), at(3), 100, 0, cutter("c"));
    EXPECT_TRUE(cut.empty());
    auto d = w.park(make_address("10.0.0.4"), at(4), 100, 0, cutter("d"));
    EXPECT_EQ(cut, std::vector<std::string>{"a"});
    a.reset();  // already out: nothing
    EXPECT_EQ(w.used(), 200u);
    {
        auto moved = std::move(c);  // the place goes with the ticket, and is given back once
    }
    EXPECT_EQ(w.used(), 100u);
}

// A parked connection's whole cost in the ledger is what it holds in the budget, and what it holds for its peer is
// charged to it there while it is parked.
TEST(ParkedWrites, HoldTheConnectionsWholeCostFromTheLedger) {
    Locked<Ledger> ledger(Ledger::Config{.capacity = 1 << 20});
    ParkedWrites w(1000, &ledger);
    const auto peer = make_address("10.0.0.1");
    const Ledger::Id conn = ledger.lock()->open(peer, 300);
    {
        auto ticket = w.park(peer, at(1), 100, conn, [] {});
        EXPECT_EQ(w.used(), 400u);
        EXPECT_EQ(ledger.lock()->peer_bytes(peer), 400u);
    }
    EXPECT_EQ(w.used(), 0u);
    EXPECT_EQ(ledger.lock()->peer_bytes(peer), 300u);
    ledger.lock()->check_ForTest();
}

}  // namespace
}  // namespace bm::net
