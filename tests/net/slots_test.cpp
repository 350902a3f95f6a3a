// Connection slots: which connection makes room for a newcomer, the per-address key, and deadlines that shorten
// as the caps fill.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "net/internal/slots.hpp"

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

// One table drives the caps: each step admits or moves a connection on, and says whom the newcomer evicts.
TEST(SlotTable, TheOldestUnprovenConnectionMakesRoom) {
    SlotTable t(SlotCaps{.connections = 4, .per_peer = 2, .handshakes = 3, .handshakes_per_peer = 2});
    std::vector<SlotTable::Id> ids;  // by step: the newcomer's id, 0 when refused
    struct Step {
        const char* name;
        const char* peer;                 // admit from here, or empty to move `move` on to `stage`
        Stage stage;
        int move = -1;                    // step whose connection moves on
        std::vector<int> evicted = {};    // steps whose connections are evicted
        bool admitted = true;
    };
    const std::vector<Step> steps = {
        {"0: a, head", "10.0.0.1", Stage::awaiting_head},
        {"1: a, head", "10.0.0.1", Stage::awaiting_head},
        {"2: a's share full: its oldest goes", "10.0.0.1", Stage::awaiting_head, -1, {0}},
        {"3: 1 proves itself", "", Stage::proven, 1},
        {"4: a again: 2 goes, 1 stays", "10.0.0.1", Stage::awaiting_head, -1, {2}},
        {"5: 4 proves itself", "", Stage::proven, 4},
        {"6: a holds two proven: refused", "10.0.0.1", Stage::awaiting_head, -1, {}, false},
        {"7: b in a handshake", "10.0.0.2", Stage::handshake},
        {"8: c in a handshake", "10.0.0.3", Stage::handshake},
        {"9: total full: the oldest unproven anywhere goes", "10.0.0.4", Stage::handshake, -1, {7}},
        {"10: 9 proves itself", "", Stage::proven, 9},
        {"11: total full again: 8 goes", "10.0.0.5", Stage::awaiting_head, -1, {8}},
        {"12: 11 proves itself", "", Stage::proven, 11},
        {"13: every slot proven: refused", "10.0.0.6", Stage::handshake, -1, {}, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (!*s.peer) {
            EXPECT_TRUE(t.advance(ids.at(s.move), s.stage));
            ids.push_back(0);
            continue;
        }
        auto a = t.admit(make_address(s.peer), s.stage);
        EXPECT_EQ(a.id != 0, s.admitted);
        std::vector<SlotTable::Id> want;
        for (int i : s.evicted) want.push_back(ids.at(i));
        EXPECT_EQ(a.evicted, want);
        ids.push_back(a.id);
        EXPECT_LE(t.open(), 4u);
    }
    // An evicted connection cannot move on, and its end costs nothing twice.
    EXPECT_FALSE(t.advance(ids[0], Stage::proven));
    t.release(ids[0]);
    EXPECT_EQ(t.open(), 4u);
    EXPECT_EQ(t.peer_count(make_address("10.0.0.1")), 2u);
}

TEST(SlotTable, HandshakesAreCappedServerWideAndPerPeer) {
    SlotTable t(SlotCaps{.connections = 100, .per_peer = 100, .handshakes = 3, .handshakes_per_peer = 2});
    const auto a = make_address("2001:db8::1");
    const auto a2 = make_address("2001:db8::2");  // the same /64
    const auto b = make_address("192.0.2.1");
    const auto first = t.admit(a, Stage::handshake).id;
    const auto second = t.admit(a2, Stage::handshake).id;
    // The /64 has two in its handshake: its oldest goes.
    EXPECT_EQ(t.admit(a, Stage::handshake).evicted, std::vector<SlotTable::Id>{first});
    EXPECT_TRUE(t.admit(b, Stage::handshake).evicted.empty());
    // Three in all: the oldest goes, whoever it came from.
    EXPECT_EQ(t.admit(make_address("192.0.2.2"), Stage::handshake).evicted, std::vector<SlotTable::Id>{second});
    EXPECT_EQ(t.handshakes(), 3u);
    // A finished handshake leaves the handshake count and keeps its slot; the next newcomer then takes the
    // free place without evicting anybody.
    const auto done = t.admit(make_address("192.0.2.3"), Stage::handshake);
    EXPECT_EQ(done.evicted.size(), 1u);
    EXPECT_TRUE(t.advance(done.id, Stage::awaiting_head));
    EXPECT_EQ(t.handshakes(), 2u);
    EXPECT_TRUE(t.admit(make_address("192.0.2.4"), Stage::handshake).evicted.empty());
    EXPECT_EQ(t.open(), 4u);
}

TEST(SlotTable, AMemberSocketLeavesItsPeersShareOnly) {
    SlotTable t(SlotCaps{.connections = 3, .per_peer = 1, .handshakes = 3, .handshakes_per_peer = 3});
    const auto a = make_address("10.0.0.1");
    const auto socket = t.admit(a, Stage::awaiting_head).id;
    t.leave_peer(socket);
    EXPECT_EQ(t.peer_count(a), 0u);
    EXPECT_EQ(t.open(), 1u);
    // The share is free again, and nothing of the socket is evicted for it.
    const auto next = t.admit(a, Stage::awaiting_head);
    EXPECT_NE(next.id, 0u);
    EXPECT_TRUE(next.evicted.empty());
    t.release(socket);
    EXPECT_EQ(t.open(), 1u);
    EXPECT_EQ(t.peer_count(a), 1u);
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
    EXPECT_DOUBLE_EQ(t.admit(make_address("10.0.0.1"), Stage::awaiting_head).fill, 0.25);
    EXPECT_DOUBLE_EQ(t.admit(make_address("10.0.0.2"), Stage::handshake).fill, 0.5);
}

}  // namespace
}  // namespace bm::net
