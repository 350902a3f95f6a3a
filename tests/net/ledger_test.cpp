// The ledger of what each peer costs: its steps as the total rises, each peer's fair share, and the peers
// remembered for not reading. Each table runs on one ledger; its invariants are checked after every row.
#include <chrono>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "net/shares/accept_gate.hpp"
#include "net/shares/ledger.hpp"

namespace bm::net {
namespace {

using boost::asio::ip::make_address;
using Step = Ledger::Step;
using Part = Ledger::Part;

const Ledger::Clock::time_point t0{};

enum class Op { open, charge, close, cut };

struct Row {
    const char* name;
    Op op;
    const char* peer = "";    // open, cut
    std::size_t bytes = 0;    // open: its transport; charge: the part's new size
    int conn = -1;            // charge, close: the row that opened it
    Part part = Part::buffers;
    int at_s = 0;             // when, in seconds
    Step step = Step::calm;   // the step after the row
    std::vector<std::pair<const char*, bool>> admits{};  // peers and whether a new connection of theirs is taken
    std::vector<std::pair<const char*, bool>> small{};   // peers and whether they get the small allowance
    std::vector<std::pair<const char*, bool>> first{};   // peers and whether their non-readers are cut first
};

void run(Ledger& l, const std::vector<Row>& rows) {
    std::vector<Ledger::Id> ids;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto now = t0 + std::chrono::seconds(r.at_s);
        Ledger::Id id = 0;
        switch (r.op) {
            case Op::open: id = l.open(make_address(r.peer), r.bytes); break;
            case Op::charge: l.charge(ids.at(r.conn), r.part, r.bytes); break;
            case Op::close: l.close(ids.at(r.conn)); break;
            case Op::cut: l.cut_for_not_reading(make_address(r.peer), now); break;
        }
        ids.push_back(id);
        l.check_ForTest();
        EXPECT_EQ(l.step(), r.step);
        for (const auto& [peer, want] : r.admits) EXPECT_EQ(l.admits(make_address(peer)), want) << peer;
        for (const auto& [peer, want] : r.small) EXPECT_EQ(l.small_allowance(make_address(peer), now), want) << peer;
        for (const auto& [peer, want] : r.first) EXPECT_EQ(l.cut_first(make_address(peer)), want) << peer;
    }
}

Ledger::Config capacity_1000() { return Ledger::Config{.capacity = 1000}; }

// Step one: the fill rises with every part of every connection, and falls as they go; idle waits shorten from half
// full (the caller scales them by the fill).
TEST(LedgerSteps, TheFillCountsEveryPartOfEveryConnection) {
    Ledger l(capacity_1000());
    run(l, {
        {"0: a plain connection", Op::open, "10.0.0.1", 100},
        {"1: a TLS connection of another peer", Op::open, "10.0.0.2", 300},
        {"2: its HTTP/2 session: half full", Op::charge, "", 100, 1, Part::session, 0, Step::shrink},
        {"3: frames and buffers held for its peer", Op::charge, "", 200, 1, Part::buffers, 0, Step::shrink},
        {"4: the peer read them", Op::charge, "", 0, 1, Part::buffers, 0, Step::shrink},
        {"5: the plain one closes: under half", Op::close, "", 0, 0, Part::buffers, 0, Step::calm},
        {"6: the other closes with its parts", Op::close, "", 0, 1},
        {"7: a charge for a closed connection is nothing", Op::charge, "", 500, 1},
    });
    EXPECT_EQ(l.total(), 0u);
    EXPECT_EQ(l.connections(), 0u);
}

// Step two: from three quarters, peers above their fair share (the capacity divided among the peers holding
// anything) get the small allowance and are cut first; peers within it are not.
TEST(LedgerSteps, AtThePauseStepPeersAboveTheirShareGetTheSmallAllowance) {
    Ledger l(capacity_1000());
    run(l, {
        {"0: a heavy peer", Op::open, "10.0.0.1", 600, -1, Part::transport, 0, Step::shrink, {}, {{"10.0.0.1", false}}},
        {"1: a light one: 700 in all", Op::open, "10.0.0.2", 100, -1, Part::transport, 0, Step::shrink},
        {"2: the heavy one's frames: pause; its share is 500", Op::charge, "", 60, 0, Part::buffers, 0, Step::pause,
         {{"10.0.0.1", true}}, {{"10.0.0.1", true}, {"10.0.0.2", false}, {"10.0.0.3", false}},
         {{"10.0.0.1", true}, {"10.0.0.2", false}}},
        {"3: its frames taken: back under", Op::charge, "", 0, 0, Part::buffers, 0, Step::shrink, {},
         {{"10.0.0.1", false}}},
    });
}

// Step three: from nine tenths, new connections of peers above their fair share are refused; a peer within its
// share, or holding nothing, is still taken.
TEST(LedgerSteps, AtTheRefuseStepPeersAboveTheirShareAreRefused) {
    Ledger l(capacity_1000());
    run(l, {
        {"0: a holds 600", Op::open, "10.0.0.1", 600, -1, Part::transport, 0, Step::shrink},
        {"1: b holds 250: pause", Op::open, "10.0.0.2", 250, -1, Part::transport, 0, Step::pause,
         {{"10.0.0.1", true}, {"10.0.0.2", true}}},
        {"2: b's second: 920, refuse; shares of 500", Op::open, "10.0.0.2", 70, -1, Part::transport, 0, Step::refuse,
         {{"10.0.0.1", false}, {"10.0.0.2", true}, {"10.0.0.9", true}}},
        {"3: an IPv6 peer by its /64", Op::open, "2001:db8::1", 50, -1, Part::transport, 0, Step::refuse,
         {{"2001:db8::2", true}, {"10.0.0.1", false}}},
        {"4: a's connection closes: calm, all taken", Op::close, "", 0, 0, Part::buffers, 0, Step::calm,
         {{"10.0.0.1", true}, {"10.0.0.2", true}}},
    });
}

// A peer whose connection was cut for not reading gets the small allowance on every connection for a while,
// whatever the fill.
TEST(LedgerSteps, APeerCutForNotReadingIsRememberedForAWhile) {
    Ledger l(Ledger::Config{.capacity = 1000, .remember_cut = std::chrono::seconds(10)});
    run(l, {
        {"0: a connection", Op::open, "10.0.0.1", 100},
        {"1: cut at 5 s: not cut first for it", Op::cut, "10.0.0.1", 0, -1, Part::buffers, 5, Step::calm, {},
         {{"10.0.0.1", true}, {"10.0.0.2", false}}, {{"10.0.0.1", false}}},
        {"2: at 14 s, still", Op::charge, "", 100, 0, Part::buffers, 14, Step::calm, {}, {{"10.0.0.1", true}}},
        {"3: at 15 s, forgotten", Op::charge, "", 100, 0, Part::buffers, 15, Step::calm, {}, {{"10.0.0.1", false}}},
    });
}

// The accept's refusal, per road. A holds 600 of 1000 and b enough to reach each step (shares of 500); new
// connections of a (above its share) are asked for, and b's (within) and c's (holding nothing) are always taken.
// At the refuse step a peer above its share is refused on both roads; on the plain road, which rates no peer
// otherwise, such a peer also gets only its burst past the pause step, and its refused connections spend nothing.
TEST(AcceptGate, RefusesAndRatesPeersAboveTheirShareByStep) {
    struct Case {
        const char* name;
        std::size_t b_bytes;
        Step step;
        bool plain;
        int a_taken;  // of kOverShareBurst + 4 asked at once
    };
    const int asked = static_cast<int>(AcceptGate::kOverShareBurst) + 4;
    const int burst = static_cast<int>(AcceptGate::kOverShareBurst);
    const Case cases[] = {
        {"shrink, plain: nothing rated", 100, Step::shrink, true, asked},
        {"shrink, TLS", 100, Step::shrink, false, asked},
        {"pause, plain: a gets its burst", 200, Step::pause, true, burst},
        {"pause, TLS: rated by the road", 200, Step::pause, false, asked},
        {"refuse, plain", 320, Step::refuse, true, 0},
        {"refuse, TLS", 320, Step::refuse, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger l(capacity_1000());
        l.open(make_address("10.0.0.1"), 600);
        l.open(make_address("10.0.0.2"), c.b_bytes);
        ASSERT_EQ(l.step(), c.step);
        AcceptGate gate(c.plain);
        int taken = 0;
        for (int i = 0; i < asked; ++i) taken += gate.admits(l, make_address("10.0.0.1"), t0);
        EXPECT_EQ(taken, c.a_taken);
        EXPECT_TRUE(gate.admits(l, make_address("10.0.0.2"), t0));
        EXPECT_TRUE(gate.admits(l, make_address("10.0.0.3"), t0));
        // A second later the rated peer gets its rate's worth: the refused ones spent nothing.
        const bool rated = c.plain && c.step == Step::pause;
        for (int i = 0; i < asked; ++i) {
            const bool want = c.step != Step::refuse && (!rated || i < AcceptGate::kOverShareRate);
            EXPECT_EQ(gate.admits(l, make_address("10.0.0.1"), t0 + std::chrono::seconds(1)), want) << i;
        }
        l.check_ForTest();
    }
}

}  // namespace
}  // namespace bm::net
