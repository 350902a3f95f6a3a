// Connection slots: which connection makes room for a newcomer, the per-address key, deadlines that shorten as
// the caps fill, and the rate of new connections per peer.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "net/shares/slots.hpp"

namespace bm::net {
namespace {

using boost::asio::ip::make_address;
using Stage = SlotTable::Stage;

TEST(PeerKey, CountsIpv6ByItsSlash64AndMappedIpv4AsIpv4) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::ffff:192.0.2.7", "192.0.2.7", true},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
        {"192.0.2.7", "192.0.2.8", false},
        {"::1", "::2", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(peer_key(make_address(c.a)) == peer_key(make_address(c.b)), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(peer_key(make_address("::ffff:192.0.2.7")).to_string(), "192.0.2.7");
}

// A table of steps drives the caps: each step admits or moves a connection on, and says who gives way to the
// newcomer (unproven connections are cut, idle ones ended).
struct Step {
    const char* name;
    const char* peer;                 // admit from here, or empty to move `move` on to `stage`
    Stage stage;
    int move = -1;                    // step whose connection moves on
    std::vector<int> evicted = {};    // steps whose unproven connections give way
    bool admitted = true;
    std::vector<int> retired = {};    // steps whose idle connections give way
    int at_ms = -1;                   // when; unset: 2 s after the step before
};

const SlotTable::Clock::time_point t0{};

// Runs the steps; the ids by step (the newcomer's, 0 when refused or for a move).
std::vector<SlotTable::Id> run_steps(SlotTable& t, const std::vector<Step>& steps, std::size_t cap) {
    std::vector<SlotTable::Id> ids;
    auto ids_of = [&ids](const std::vector<int>& at) {
        std::vector<SlotTable::Id> v;
        for (int i : at) v.push_back(ids.at(i));
        return v;
    };
    int at_ms = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        at_ms = s.at_ms >= 0 ? s.at_ms : at_ms + 2000;
        if (!*s.peer) {
            EXPECT_TRUE(t.advance(ids.at(s.move), s.stage, t0 + std::chrono::milliseconds(at_ms)));
            ids.push_back(0);
            t.check_ForTest();
            continue;
        }
        auto a = t.admit(make_address(s.peer), s.stage, t0 + std::chrono::milliseconds(at_ms));
        EXPECT_EQ(a.id != 0, s.admitted);
        EXPECT_EQ(a.evicted, ids_of(s.evicted));
        EXPECT_EQ(a.retired, ids_of(s.retired));
        ids.push_back(a.id);
        EXPECT_LE(t.open(), cap);
        t.check_ForTest();
    }
    return ids;
}

TEST(SlotTable, TheOldestUnprovenConnectionMakesRoom) {
    SlotTable t(SlotCaps{.connections = 4, .per_peer = 2, .handshakes = 3, .handshakes_per_peer = 2});
    const std::vector<Step> steps = {
        {"0: a, head", "10.0.0.1", Stage::awaiting_head},
        {"1: a, head", "10.0.0.1", Stage::awaiting_head},
        {"2: a's share full: its oldest goes", "10.0.0.1", Stage::awaiting_head, -1, {0}},
        {"3: 1 has a request in flight", "", Stage::busy, 1},
        {"4: a again: 2 goes, 1 stays", "10.0.0.1", Stage::awaiting_head, -1, {2}},
        {"5: 4 has a request in flight", "", Stage::busy, 4},
        {"6: a's two have requests in flight: refused", "10.0.0.1", Stage::awaiting_head, -1, {}, false},
        {"7: b in a handshake", "10.0.0.2", Stage::handshake},
        {"8: c in a handshake", "10.0.0.3", Stage::handshake},
        {"9: total full: a has nothing to give, the next's oldest goes", "10.0.0.4", Stage::handshake, -1, {7}},
        {"10: 9 has a request in flight", "", Stage::busy, 9},
        {"11: total full again: 8 goes", "10.0.0.5", Stage::awaiting_head, -1, {8}},
        {"12: 11 has a request in flight", "", Stage::busy, 11},
        {"13: every slot has a request in flight: refused", "10.0.0.6", Stage::handshake, -1, {}, false},
    };
    const auto ids = run_steps(t, steps, 4);
    // An evicted connection cannot move on, and its end costs nothing twice.
    EXPECT_FALSE(t.advance(ids[0], Stage::busy, t0));
    t.release(ids[0]);
    EXPECT_EQ(t.open(), 4u);
    EXPECT_EQ(t.peer_count(make_address("10.0.0.1")), 2u);
}

TEST(SlotTable, ThePeerHoldingTheMostGivesWayUnprovenFirstThenLongestIdle) {
    SlotTable t(SlotCaps{.connections = 5, .per_peer = 3, .handshakes = 5, .handshakes_per_peer = 5});
    const std::vector<Step> steps = {
        {"0: a", "10.0.0.1", Stage::awaiting_head},
        {"1: a", "10.0.0.1", Stage::awaiting_head},
        {"2: b", "10.0.0.2", Stage::awaiting_head},
        {"3: 0 in flight", "", Stage::busy, 0},
        {"4: 1 idle", "", Stage::idle, 1},
        {"5: 2 idle", "", Stage::idle, 2},
        {"6: c", "10.0.0.3", Stage::awaiting_head},
        {"7: 6 in flight", "", Stage::busy, 6},
        {"8: d", "10.0.0.4", Stage::awaiting_head},
        {"9: e: a holds the most, its idle one goes (b's idled later)", "10.0.0.5", Stage::awaiting_head, -1, {},
         true, {1}},
        {"10: 9 in flight", "", Stage::busy, 9},
        {"11: f: among peers holding as many, unproven before idle", "10.0.0.6", Stage::awaiting_head, -1, {8}},
        {"12: 11 in flight", "", Stage::busy, 11},
        {"13: a holds as many as any: only its own may give way, and its one is in flight (b keeps its idle one)",
         "10.0.0.1", Stage::awaiting_head, -1, {}, false},
        {"14: 0 idle", "", Stage::idle, 0},
        {"15: a again: its own idle one goes", "10.0.0.1", Stage::awaiting_head, -1, {}, true, {0}},
        {"16: 15 in flight", "", Stage::busy, 15},
        {"17: g: b's idle one goes", "10.0.0.7", Stage::awaiting_head, -1, {}, true, {2}},
        {"18: 17 idle, then in flight again: never given up while busy", "", Stage::idle, 17},
        {"19: 17 in flight", "", Stage::busy, 17},
        {"20: every slot in flight: refused", "10.0.0.8", Stage::awaiting_head, -1, {}, false},
    };
    const auto ids = run_steps(t, steps, 5);
    // A proven connection never counts as unproven again.
    EXPECT_TRUE(t.advance(ids[9], Stage::awaiting_head, t0));
    EXPECT_EQ(t.admit(make_address("10.0.0.8"), Stage::awaiting_head, t0).id, 0u);
}

TEST(SlotTable, PeersHoldingAboutAsManyDoNotChurnEachOther) {
    SlotTable t(SlotCaps{.connections = 4, .per_peer = 4, .handshakes = 4, .handshakes_per_peer = 4});
    const std::vector<Step> steps = {
        {"0: x", "10.0.0.1", Stage::awaiting_head},
        {"1: x", "10.0.0.1", Stage::awaiting_head},
        {"2: y", "10.0.0.2", Stage::awaiting_head},
        {"3: z", "10.0.0.3", Stage::awaiting_head},
        {"4: 0 idle", "", Stage::idle, 0},
        {"5: 1 idle", "", Stage::idle, 1},
        {"6: 3 in flight", "", Stage::busy, 3},
        {"7: 3 idle", "", Stage::idle, 3},
        {"8: y holds one less than x, not yet proven: taking x's would only swap them, refused", "10.0.0.2",
         Stage::awaiting_head, -1, {}, false},
        {"9: w holds none: x's longest idle goes", "10.0.0.4", Stage::awaiting_head, -1, {}, true, {0}},
        {"10: 9 in flight", "", Stage::busy, 9},
        {"11: x holds as many as any: its own idle one goes", "10.0.0.1", Stage::awaiting_head, -1, {}, true, {1}},
    };
    run_steps(t, steps, 4);
}

// A peer using every connection it holds takes a place from a peer holding one more that leaves one of its own
// unused (idle for a second, or unproven past it); a peer that does not use all it holds does not.
TEST(SlotTable, APeerInUseTakesAnUnusedPlaceFromAPeerHoldingOneMore) {
    SlotTable t(SlotCaps{.connections = 5, .per_peer = 4, .handshakes = 5, .handshakes_per_peer = 5});
    const std::vector<Step> steps = {
        {"0: x", "10.0.0.1", Stage::awaiting_head, -1, {}, true, {}, 0},
        {"1: x", "10.0.0.1", Stage::awaiting_head, -1, {}, true, {}, 0},
        {"2: z", "10.0.0.3", Stage::awaiting_head, -1, {}, true, {}, 0},
        {"3: z", "10.0.0.3", Stage::awaiting_head, -1, {}, true, {}, 0},
        {"4: y, the client", "192.0.2.1", Stage::awaiting_head, -1, {}, true, {}, 0},
        {"5: 0 in flight", "", Stage::busy, 0, {}, true, {}, 100},
        {"6: 0 idle", "", Stage::idle, 0, {}, true, {}, 200},
        {"7: 0 in flight again", "", Stage::busy, 0, {}, true, {}, 300},
        {"8: 0 idle, kept alive", "", Stage::idle, 0, {}, true, {}, 400},
        {"9: 1 in flight", "", Stage::busy, 1, {}, true, {}, 400},
        {"10: 2 in flight", "", Stage::busy, 2, {}, true, {}, 500},
        {"11: 2 idle", "", Stage::idle, 2, {}, true, {}, 2000},
        {"12: 3 in flight", "", Stage::busy, 3, {}, true, {}, 500},
        {"13: 4 in flight", "", Stage::busy, 4, {}, true, {}, 600},
        {"14: 4 idle", "", Stage::idle, 4, {}, true, {}, 2100},
        {"15: y, its one used 0.1 s ago but only once: not in use, nobody holds three, its own idle one goes",
         "192.0.2.1", Stage::awaiting_head, -1, {}, true, {4}, 2200},
        {"16: 15 in flight", "", Stage::busy, 15, {}, true, {}, 2300},
        {"17: y in use: x's kept-alive one idle for 2 s goes, not z's used 0.4 s ago", "192.0.2.1",
         Stage::awaiting_head, -1, {}, true, {0}, 2400},
        {"18: 17 in flight", "", Stage::busy, 17, {}, true, {}, 2500},
        {"19: x in use, holding one: z's idle one was used 0.6 s ago, refused", "10.0.0.1", Stage::awaiting_head,
         -1, {}, false, {}, 2600},
        {"20: x again, z's idle one unused for 1.1 s: it goes", "10.0.0.1", Stage::awaiting_head, -1, {}, true, {2},
         3100},
    };
    run_steps(t, steps, 5);
    EXPECT_EQ(t.peer_count(make_address("192.0.2.1")), 2u);
}

// Behind one address, the connections a client keeps alive through several requests outlast those that served
// one and were only held.
TEST(SlotTable, AKeptAliveConnectionOutlastsItsPeersOnceUsedOnes) {
    SlotTable t(SlotCaps{.connections = 10, .per_peer = 3, .handshakes = 10, .handshakes_per_peer = 10});
    const std::vector<Step> steps = {
        {"0: a", "10.0.0.1", Stage::awaiting_head, -1, {}, true, {}, 0},
        {"1: a", "10.0.0.1", Stage::awaiting_head, -1, {}, true, {}, 0},
        {"2: a", "10.0.0.1", Stage::awaiting_head, -1, {}, true, {}, 0},
        {"3: 0 in flight", "", Stage::busy, 0, {}, true, {}, 100},
        {"4: 0 idle", "", Stage::idle, 0, {}, true, {}, 200},
        {"5: 0 in flight again", "", Stage::busy, 0, {}, true, {}, 300},
        {"6: 0 idle, kept alive", "", Stage::idle, 0, {}, true, {}, 400},
        {"7: 1 in flight", "", Stage::busy, 1, {}, true, {}, 500},
        {"8: 1 idle", "", Stage::idle, 1, {}, true, {}, 600},
        {"9: 2 in flight", "", Stage::busy, 2, {}, true, {}, 700},
        {"10: 2 idle", "", Stage::idle, 2, {}, true, {}, 800},
        {"11: share full: 1 goes, though 0 has been idle longer", "10.0.0.1", Stage::awaiting_head, -1, {}, true,
         {1}, 5000},
        {"12: 11 in flight", "", Stage::busy, 11, {}, true, {}, 5100},
        {"13: 11 idle", "", Stage::idle, 11, {}, true, {}, 5200},
        {"14: 2 goes", "10.0.0.1", Stage::awaiting_head, -1, {}, true, {2}, 5300},
        {"15: 14 in flight", "", Stage::busy, 14, {}, true, {}, 5400},
        {"16: 11 goes", "10.0.0.1", Stage::awaiting_head, -1, {}, true, {11}, 5500},
        {"17: 16 in flight", "", Stage::busy, 16, {}, true, {}, 5600},
        {"18: only the kept-alive one is idle: it goes", "10.0.0.1", Stage::awaiting_head, -1, {}, true, {0}, 5700},
    };
    run_steps(t, steps, 10);
}

// Strangers from a few peers who fill a cap and reconnect at once as they are closed never take a place that a
// newcomer from elsewhere holds, however long its handshake or its first request takes.
TEST(SlotTable, ChurningPeersGiveWayAmongThemselves) {
    struct Case {
        const char* name;
        Stage first;
        bool proven_strangers;  // strangers' connections make one request, then wait idle
    };
    const Case cases[] = {{"handshake cap, strangers handshaking", Stage::handshake, false},
                          {"connection cap, strangers sending nothing", Stage::awaiting_head, false},
                          {"connection cap, strangers idle between requests", Stage::awaiting_head, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotTable t(SlotCaps{.connections = c.first == Stage::handshake ? 100u : 8u, .per_peer = 2,
                             .handshakes = 8, .handshakes_per_peer = 2});
        auto stranger = [&](int i) {
            const auto a = t.admit(make_address("10.0.1." + std::to_string(i % 4)), c.first, t0);
            if (c.proven_strangers && a.id) {
                t.advance(a.id, Stage::busy, t0);
                t.advance(a.id, Stage::idle, t0);
            }
            return a;
        };
        for (int i = 0; i < 8; ++i) stranger(i);
        const auto member = t.admit(make_address("192.0.2.1"), c.first, t0);
        ASSERT_NE(member.id, 0u);
        int admitted = 0;
        for (int i = 0; i < 1000; ++i) {
            const auto a = stranger(i);
            admitted += a.id != 0;
            for (const auto& out : {a.evicted, a.retired})
                ASSERT_EQ(std::count(out.begin(), out.end(), member.id), 0) << "at " << i;
        }
        EXPECT_GT(admitted, 500);  // each stranger whose share is full replaces its own
        EXPECT_TRUE(t.advance(member.id, Stage::busy, t0));
    }
}

TEST(SlotTable, AYoungConnectionGivesWayAfterItsPeersIdleOnesAndTheNewcomersPeerGivesUpItsOwnIdleOne) {
    SlotTable t(SlotCaps{.connections = 4, .per_peer = 2, .handshakes = 4, .handshakes_per_peer = 4});
    const std::vector<Step> steps = {
        {"0: a", "10.0.0.1", Stage::awaiting_head, -1, {}, true, {}, 0},
        {"1: 0 in flight", "", Stage::busy, 0, {}, true, {}, 100},
        {"2: 0 idle", "", Stage::idle, 0, {}, true, {}, 200},
        {"3: a", "10.0.0.1", Stage::awaiting_head, -1, {}, true, {}, 5000},
        {"4: a's share full: 3 is younger than a second, the idle one goes", "10.0.0.1", Stage::awaiting_head, -1,
         {}, true, {0}, 5500},
        {"5: a's share full, nothing idle: the oldest young one goes", "10.0.0.1", Stage::awaiting_head, -1, {3},
         true, {}, 5600},
        {"6: 4 past its second: the oldest unproven goes before anything", "10.0.0.1", Stage::awaiting_head, -1,
         {4}, true, {}, 7000},
        {"7: b", "10.0.0.2", Stage::awaiting_head, -1, {}, true, {}, 7000},
        {"8: 7 in flight", "", Stage::busy, 7, {}, true, {}, 7000},
        {"9: 7 idle", "", Stage::idle, 7, {}, true, {}, 7000},
        {"10: c: the total is full now", "10.0.0.3", Stage::awaiting_head, -1, {}, true, {}, 9000},
        {"11: 10 in flight", "", Stage::busy, 10, {}, true, {}, 9000},
        {"12: 6 in flight", "", Stage::busy, 6, {}, true, {}, 9000},
        {"13: 6 idle", "", Stage::idle, 6, {}, true, {}, 9000},
        {"14: b holds one, a two: nobody holds three, so b gives up its own idle one", "10.0.0.2",
         Stage::awaiting_head, -1, {}, true, {7}, 9100},
        {"15: 14 in flight", "", Stage::busy, 14, {}, true, {}, 9100},
        {"16: c, its one in flight: a holds one more and its unproven one is past its second: it goes", "10.0.0.3",
         Stage::awaiting_head, -1, {5}, true, {}, 9200},
        {"17: 14 idle", "", Stage::idle, 14, {}, true, {}, 9200},
        {"18: b again, its one just used: c has nothing unused to give, and b's own idle one is younger than a "
         "second: refused",
         "10.0.0.2", Stage::awaiting_head, -1, {}, false, {}, 9300},
        {"19: d holds none: c holds the most, its young unproven one goes", "10.0.0.4", Stage::awaiting_head, -1,
         {16}, true, {}, 9300},
    };
    run_steps(t, steps, 4);
}

TEST(SlotTable, HandshakesWithoutAWholeClientHelloGiveWayFirst) {
    SlotTable t(SlotCaps{.connections = 100, .per_peer = 100, .handshakes = 4, .handshakes_per_peer = 3});
    const std::vector<Step> steps = {
        {"0: a", "10.0.0.1", Stage::handshake},
        {"1: 0's ClientHello arrived", "", Stage::second_flight, 0},
        {"2: b", "10.0.0.2", Stage::handshake},
        {"3: c", "10.0.0.3", Stage::handshake},
        {"4: c", "10.0.0.3", Stage::handshake},
        {"5: cap full: c holds the most, its oldest without a ClientHello", "10.0.0.4", Stage::handshake, -1, {3}},
        {"6: cap full: the oldest without a ClientHello, though 0 is older", "10.0.0.5", Stage::handshake, -1, {2}},
        {"7: 4 waits for the second flight", "", Stage::second_flight, 4},
        {"8: 5 waits for the second flight", "", Stage::second_flight, 5},
        {"9: 6 waits for the second flight", "", Stage::second_flight, 6},
        {"10: every ClientHello arrived: the oldest waiting for its second flight", "10.0.0.6", Stage::handshake,
         -1, {0}},
        {"11: 10 done", "", Stage::awaiting_head, 10},
        {"12: a: a place free, nobody gives way", "10.0.0.1", Stage::handshake},
        {"13: a again: the one handshake without a whole ClientHello goes, though its peer's own", "10.0.0.1",
         Stage::handshake, -1, {12}},
    };
    run_steps(t, steps, 100);
}

// Strangers from a thousand addresses, one half-sent ClientHello each, replace each other at the handshake cap;
// a slow client whose ClientHello has arrived keeps its place however long its second flight takes.
TEST(SlotTable, ASlowHandshakeSurvivesStrangersChurningFromManyAddresses) {
    SlotTable t(SlotCaps{.connections = 4096, .per_peer = 256, .handshakes = 16, .handshakes_per_peer = 4});
    using boost::asio::ip::make_address_v4;
    for (std::uint32_t i = 0; i < 16; ++i) t.admit(make_address_v4(0x0a000000u + i), Stage::handshake, t0);
    const auto slow = t.admit(make_address("192.0.2.1"), Stage::handshake, t0);
    ASSERT_NE(slow.id, 0u);
    ASSERT_TRUE(t.advance(slow.id, Stage::second_flight, t0));
    for (std::uint32_t i = 16; i < 1016; ++i) {
        const auto a = t.admit(make_address_v4(0x0a000000u + i), Stage::handshake, t0 + std::chrono::milliseconds(i));
        ASSERT_EQ(a.evicted.size(), 1u) << i;
        ASSERT_NE(a.evicted[0], slow.id) << i;
    }
    t.check_ForTest();
    EXPECT_TRUE(t.advance(slow.id, Stage::awaiting_head, t0));
    EXPECT_EQ(t.handshakes(), 15u);
}

// Peers holding two connections each fill the cap; a client holding one keep-alive connection opens a second
// (as browsers open several). While it uses the first, a peer's place left idle gives way; once the first has sat
// idle for a while, the client swaps its own.
TEST(SlotTable, AClientHoldingOneGetsItsSecondWhileTwoConnectionPeersFillTheCap) {
    using boost::asio::ip::make_address_v4;
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        int first_used_ms;  // when the client's first connection last went idle
        bool own;           // its own first gives way
    };
    const Case cases[] = {{"first used just now", 4900, false}, {"first idle for 2 s", 3000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotTable t(SlotCaps{.connections = 64, .per_peer = 16, .handshakes = 16, .handshakes_per_peer = 4});
        const auto client = make_address("192.0.2.1");
        const auto first = t.admit(client, Stage::awaiting_head, t0).id;
        t.advance(first, Stage::busy, t0);
        t.advance(first, Stage::idle, t0 + milliseconds(c.first_used_ms - 100));
        t.advance(first, Stage::busy, t0 + milliseconds(c.first_used_ms - 50));
        t.advance(first, Stage::idle, t0 + milliseconds(c.first_used_ms));
        std::vector<SlotTable::Id> left_idle;
        for (std::uint32_t i = 0; i < 63; ++i) {
            const auto id = t.admit(make_address_v4(0x0a000000u + i / 2), Stage::awaiting_head, t0).id;
            ASSERT_NE(id, 0u);
            t.advance(id, Stage::busy, t0);
            if (i % 3 == 0) {
                t.advance(id, Stage::idle, t0 + milliseconds(i));
                left_idle.push_back(id);
            }
        }
        ASSERT_EQ(t.open(), 64u);
        const auto second = t.admit(client, Stage::awaiting_head, t0 + milliseconds(5000));
        ASSERT_NE(second.id, 0u);
        EXPECT_TRUE(second.evicted.empty());
        EXPECT_EQ(second.retired, std::vector<SlotTable::Id>{c.own ? first : left_idle.front()});
        t.check_ForTest();
    }
}

// Which newcomers could only take the place of one of their own peer's (what the plain road rates).
TEST(SlotTable, ANewcomerDisplacesItsOwnWhenItsShareIsFullOrItHoldsTheMostOfAFullCap) {
    SlotTable t(SlotCaps{.connections = 4, .per_peer = 2, .handshakes = 4, .handshakes_per_peer = 4});
    const auto a = make_address("10.0.0.1"), b = make_address("10.0.0.2"), c = make_address("10.0.0.3");
    struct Case {
        const boost::asio::ip::address* admit;  // admitted before asking
        bool a, b, c;                           // displaces_own for each then
    };
    const Case cases[] = {
        {nullptr, false, false, false},
        {&a, false, false, false},
        {&b, false, false, false},
        {&c, false, false, false},
        {&c, false, false, true},  // the total is full: c holds the most
        {&c, false, false, true},  // and its share is full (its own gave way)
    };
    for (const Case& k : cases) {
        if (k.admit) {
            ASSERT_NE(t.admit(*k.admit, Stage::awaiting_head, t0).id, 0u);
        }
        EXPECT_EQ(t.displaces_own(a), k.a) << t.open();
        EXPECT_EQ(t.displaces_own(b), k.b) << t.open();
        EXPECT_EQ(t.displaces_own(c), k.c) << t.open();
        EXPECT_FALSE(t.displaces_own(make_address("10.0.0.4"))) << "a peer holding none";
    }
    // Every peer holding as many as any of a full cap.
    SlotTable even(SlotCaps{.connections = 2, .per_peer = 2, .handshakes = 2, .handshakes_per_peer = 2});
    even.admit(a, Stage::awaiting_head, t0);
    EXPECT_FALSE(even.displaces_own(a));
    even.admit(b, Stage::awaiting_head, t0);
    EXPECT_TRUE(even.displaces_own(a));
    EXPECT_TRUE(even.displaces_own(b));
}

TEST(SlotTable, HandshakesAreCappedServerWideAndPerPeer) {
    SlotTable t(SlotCaps{.connections = 100, .per_peer = 100, .handshakes = 3, .handshakes_per_peer = 2});
    const auto a = make_address("2001:db8::1");
    const auto a2 = make_address("2001:db8::2");  // the same /64
    const auto b = make_address("192.0.2.1");
    const auto first = t.admit(a, Stage::handshake, t0).id;
    const auto second = t.admit(a2, Stage::handshake, t0).id;
    // The /64 has two in its handshake: its oldest goes.
    EXPECT_EQ(t.admit(a, Stage::handshake, t0).evicted, std::vector<SlotTable::Id>{first});
    EXPECT_TRUE(t.admit(b, Stage::handshake, t0).evicted.empty());
    // Three in all: the oldest goes, whoever it came from.
    EXPECT_EQ(t.admit(make_address("192.0.2.2"), Stage::handshake, t0).evicted, std::vector<SlotTable::Id>{second});
    EXPECT_EQ(t.handshakes(), 3u);
    // A finished handshake leaves the handshake count and keeps its slot; the next newcomer then takes the
    // free place without evicting anybody.
    const auto done = t.admit(make_address("192.0.2.3"), Stage::handshake, t0);
    EXPECT_EQ(done.evicted.size(), 1u);
    EXPECT_TRUE(t.advance(done.id, Stage::awaiting_head, t0));
    EXPECT_EQ(t.handshakes(), 2u);
    EXPECT_TRUE(t.admit(make_address("192.0.2.4"), Stage::handshake, t0).evicted.empty());
    EXPECT_EQ(t.open(), 4u);
}

TEST(SlotTable, AMemberSocketLeavesItsPeersShareOnly) {
    SlotTable t(SlotCaps{.connections = 3, .per_peer = 1, .handshakes = 3, .handshakes_per_peer = 3});
    const auto a = make_address("10.0.0.1");
    const auto socket = t.admit(a, Stage::awaiting_head, t0).id;
    t.leave_peer(socket);
    EXPECT_EQ(t.peer_count(a), 0u);
    EXPECT_EQ(t.open(), 1u);
    // The share is free again, and nothing of the socket is evicted for it.
    const auto next = t.admit(a, Stage::awaiting_head, t0);
    EXPECT_NE(next.id, 0u);
    EXPECT_TRUE(next.evicted.empty());
    t.release(socket);
    EXPECT_EQ(t.open(), 1u);
    EXPECT_EQ(t.peer_count(a), 1u);
}

TEST(SlotTable, AnAdmittedSocketNeverGivesWay) {
    SlotTable t(SlotCaps{.connections = 2, .per_peer = 2, .handshakes = 2, .handshakes_per_peer = 2});
    const auto a = make_address("10.0.0.1");
    const auto socket = t.admit(a, Stage::awaiting_head, t0).id;
    t.advance(socket, Stage::busy, t0);
    t.leave_peer(socket);
    const auto idle = t.admit(a, Stage::awaiting_head, t0).id;
    t.advance(idle, Stage::busy, t0);
    t.advance(idle, Stage::idle, t0);
    // The idle one gives way; with a request in flight beside the socket, nothing is left to.
    const auto next = t.admit(make_address("10.0.0.2"), Stage::awaiting_head, t0);
    EXPECT_EQ(next.retired, std::vector<SlotTable::Id>{idle});
    t.advance(next.id, Stage::busy, t0);
    const auto refused = t.admit(make_address("10.0.0.3"), Stage::awaiting_head, t0);
    EXPECT_EQ(refused.id, 0u);
    EXPECT_TRUE(refused.evicted.empty() && refused.retired.empty());
    EXPECT_EQ(t.open(), 2u);
}

TEST(SlotTable, DeadlinesShortenAsTheCapsFill) {
    using std::chrono::milliseconds;
    const milliseconds full(10000);
    struct Case {
        double fill;
        milliseconds want;
    };
    const Case cases[] = {{0.0, full}, {0.5, full}, {0.75, milliseconds(5000)}, {0.85, milliseconds(3000)},
                          {0.95, milliseconds(2000)}, {1.0, milliseconds(2000)}};
    for (const Case& c : cases) EXPECT_EQ(scaled_deadline(full, c.fill), c.want) << c.fill;
    SlotTable t(SlotCaps{.connections = 4, .per_peer = 4, .handshakes = 4, .handshakes_per_peer = 4});
    EXPECT_DOUBLE_EQ(t.admit(make_address("10.0.0.1"), Stage::awaiting_head, t0).fill, 0.25);
    const auto id = t.admit(make_address("10.0.0.2"), Stage::handshake, t0);
    EXPECT_DOUBLE_EQ(id.fill, 0.5);
    // The fill now, for the idle wait between requests: the total or the peer's share, whichever is fuller.
    t.admit(make_address("10.0.0.3"), Stage::awaiting_head, t0);
    EXPECT_DOUBLE_EQ(t.fill(id.id), 0.75);
    SlotTable shares(SlotCaps{.connections = 100, .per_peer = 2, .handshakes = 4, .handshakes_per_peer = 4});
    const auto one = shares.admit(make_address("10.0.0.1"), Stage::awaiting_head, t0).id;
    shares.admit(make_address("10.0.0.1"), Stage::awaiting_head, t0);
    EXPECT_DOUBLE_EQ(shares.fill(one), 1.0);
}

TEST(ConnectionRate, ABurstThenTheRatePerPeerRefusalsCostNothing) {
    using Clock = ConnectionRate::Clock;
    using std::chrono::milliseconds;
    const Clock::time_point t0{};
    ConnectionRate r(3, 10);
    const auto a = make_address("2001:db8:0:1::1");
    const auto a2 = make_address("2001:db8:0:1::2");  // the same /64
    const auto b = make_address("192.0.2.1");
    struct Case {
        int at_ms;
        const boost::asio::ip::address* peer;
        bool allowed;
    };
    const Case cases[] = {
        {0, &a, true}, {0, &a2, true}, {0, &a, true}, {0, &a2, false}, {0, &b, true},
        // Refused connections do not deepen the debt: one more a tenth of a second later, however many were refused.
        {50, &a, false}, {60, &a, false}, {110, &a, true}, {110, &a, false}, {220, &a2, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(r.allow(*c.peer, t0 + milliseconds(c.at_ms)), c.allowed) << c.at_ms << " " << c.peer->to_string();
    // A connection that proved itself gives its token back, up to the whole burst.
    r.give_back(a, t0 + milliseconds(220));
    EXPECT_TRUE(r.allow(a, t0 + milliseconds(220)));
    EXPECT_FALSE(r.allow(a, t0 + milliseconds(220)));
    // Peers with their whole burst again are forgotten as the table grows (first swept at 1,024 peers, b then,
    // then at twice what is left).
    using boost::asio::ip::make_address_v4;
    for (std::uint32_t i = 0; i < 1100; ++i) r.allow(make_address_v4(0x0a000000u + i), t0 + milliseconds(220));
    EXPECT_EQ(r.peers(), 1101u);
    for (std::uint32_t i = 0; i < 1000; ++i) r.allow(make_address_v4(0x0b000000u + i), t0 + milliseconds(1220));
    EXPECT_EQ(r.peers(), 1000u);
    const auto c = make_address("192.0.2.9");
    EXPECT_TRUE(r.allow(c, t0 + milliseconds(1220)));
    for (int i = 0; i < 5; ++i) r.give_back(c, t0 + milliseconds(1220));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.allow(c, t0 + milliseconds(1220))) << i;
    EXPECT_FALSE(r.allow(c, t0 + milliseconds(1220)));
}

// Past its rate, a peer's connections wait their turn in order when it comes within kHold, in a room of a few
// places per peer and a few dozen in all; the peer's newcomers queue behind them, other peers are not affected.
TEST(ConnectionRate, ConnectionsPastTheRateWaitTheirTurnInOrder) {
    using std::chrono::milliseconds;
    const ConnectionRate::Clock::time_point t0{};
    ConnectionRate r(2, 10);
    const auto a = make_address("192.0.2.1");
    const auto b = make_address("192.0.2.2");
    enum Op { allow, hold, due };
    struct Case {
        int at_ms;
        Op op;
        const boost::asio::ip::address* peer;
        int fd;                          // the connection held (hold), or first served (due, 0: none)
        bool ok = true;                  // allowed, held; for due: the served are `fd` on, as many as `count`
        int count = 0;
        int next_ms = -1;                // after the step: when to look again (-1: nothing held)
    };
    const Case cases[] = {
        {0, allow, &a, 0}, {0, allow, &a, 0}, {0, allow, &a, 0, false},
        {0, hold, &a, 1, true, 0, 100},
        {0, allow, &b, 0, true, 0, 100},
        {0, allow, &a, 0, false, 0, 100},  // a's first waits: a's newcomers queue behind it
        {0, hold, &a, 2, true, 0, 100},
        {50, due, &a, 0, true, 0, 100},
        {100, due, &a, 1, true, 1, 200},
        {150, hold, &a, 3, true, 0, 200},
        {200, due, &a, 2, true, 1, 300},
        {300, due, &a, 3, true, 1},
        {300, allow, &a, 0, false},  // its token went to the last one held
        {400, allow, &a, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at_ms);
        const auto now = t0 + milliseconds(c.at_ms);
        switch (c.op) {
            case allow: EXPECT_EQ(r.allow(*c.peer, now), c.ok); break;
            case hold: EXPECT_EQ(r.hold(c.fd, *c.peer, 443, now), c.ok); break;
            case due: {
                const auto d = r.due(now);
                EXPECT_TRUE(d.late.empty());
                ASSERT_EQ(d.served.size(), static_cast<std::size_t>(c.count));
                for (int i = 0; i < c.count; ++i) EXPECT_EQ(d.served[i].fd, c.fd + i);
                break;
            }
        }
        r.check_ForTest();
        const auto next = r.next(now);
        if (c.next_ms < 0) EXPECT_FALSE(next.has_value());
        else EXPECT_EQ(next, t0 + milliseconds(c.next_ms));
    }

    // A peer holds a few places, a turn further away than kHold is not waited for, and the room is small in all.
    ConnectionRate slow(1, 4);
    EXPECT_TRUE(slow.allow(a, t0));
    EXPECT_TRUE(slow.hold(1, a, 443, t0));
    EXPECT_FALSE(slow.hold(2, a, 443, t0));
    int held = 0;
    for (std::uint32_t peer = 0; peer < 100; ++peer) {
        const auto p = boost::asio::ip::make_address_v4(0x0a000000u + peer);
        while (r.allow(p, t0)) {
        }
        for (int i = 0; i < 10; ++i) held += r.hold(i, p, 443, t0);
    }
    EXPECT_EQ(held, static_cast<int>(ConnectionRate::kHeldTotal));
    EXPECT_EQ(r.held(), ConnectionRate::kHeldTotal);
    r.check_ForTest();
    // One that waited past kHold (its wake-up came late) is let go, not served; the stop lets go of the rest.
    const auto late = r.due(t0 + milliseconds(1500));
    EXPECT_EQ(late.late.size(), ConnectionRate::kHeldTotal);
    EXPECT_TRUE(late.served.empty());
    EXPECT_EQ(slow.release_all().size(), 1u);
    EXPECT_EQ(slow.held(), 0u);
    slow.check_ForTest();
}

}  // namespace
}  // namespace bm::net
