#include "connections/live.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "connections/outbound_drain.hpp"

namespace bm {
namespace {

TEST(OutboundQueue, HoldsExactlyItsCapacityThenRefuses) {
    auto [sender, receiver] = make_outbound_queue();
    auto closed = new_closed_flag();
    for (std::size_t i = 0; i < OUTBOUND_CAPACITY; ++i) {
        ASSERT_EQ(send_to_connection(sender, *closed, Json(i)), PushOutcome::pushed) << i;
    }
    EXPECT_FALSE(closed->load());
    EXPECT_EQ(send_to_connection(sender, *closed, Json("lost")), PushOutcome::full);
    EXPECT_TRUE(closed->load());
    EXPECT_EQ(receiver.size(), OUTBOUND_CAPACITY);

    // Taking one message frees one place; the flag set by the refused push stays set.
    EXPECT_EQ(receiver.try_pop(), Json(0));
    EXPECT_EQ(send_to_connection(sender, *closed, Json("again")), PushOutcome::pushed);
    EXPECT_TRUE(closed->load());

    // First in, first out; the refused message never appears.
    for (std::size_t i = 1; i < OUTBOUND_CAPACITY; ++i) EXPECT_EQ(receiver.try_pop(), Json(i));
    EXPECT_EQ(receiver.try_pop(), Json("again"));
    EXPECT_FALSE(receiver.try_pop().has_value());
}

TEST(OutboundQueue, DroppingTheReceiverClosesTheQueue) {
    OutboundSender sender;
    {
        auto pair = make_outbound_queue();
        sender = pair.sender;
        EXPECT_FALSE(sender.is_closed());
        EXPECT_EQ(sender.push(Json("waiting")), PushOutcome::pushed);
    }
    EXPECT_TRUE(sender.is_closed());
    auto closed = new_closed_flag();
    EXPECT_EQ(send_to_connection(sender, *closed, Json("late")), PushOutcome::closed);
    EXPECT_TRUE(closed->load());
}

TEST(OutboundQueue, ExplicitCloseDiscardsWaitingMessages) {
    auto [sender, receiver] = make_outbound_queue(4);
    ASSERT_EQ(sender.push(Json(1)), PushOutcome::pushed);
    receiver.close();
    EXPECT_EQ(receiver.size(), 0u);
    EXPECT_FALSE(receiver.try_pop().has_value());
    EXPECT_EQ(sender.push(Json(2)), PushOutcome::closed);
}

TEST(OutboundQueue, DefaultSenderCountsAsClosed) {
    OutboundSender nowhere;
    EXPECT_TRUE(nowhere.is_closed());
    EXPECT_EQ(nowhere.push(Json(1)), PushOutcome::closed);
}

TEST(OutboundQueue, WakerRunsOnlyForAcceptedPushes) {
    auto [sender, receiver] = make_outbound_queue(1);
    int wakes = 0;
    receiver.set_waker([&] { ++wakes; });
    EXPECT_EQ(sender.push(Json(1)), PushOutcome::pushed);
    EXPECT_EQ(sender.push(Json(2)), PushOutcome::full);
    EXPECT_EQ(wakes, 1);
}

// Concurrent producers can never put more than the capacity in one queue, and each producer's messages
// arrive in the order pushed.
TEST(OutboundQueue, ConcurrentProducersRespectTheBound) {
    auto [sender, receiver] = make_outbound_queue();
    auto closed = new_closed_flag();
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p, s = sender] {
            for (int i = 0; i < 100; ++i) {
                if (send_to_connection(s, *closed, Json{{"p", p}, {"i", i}}) == PushOutcome::pushed) ++accepted;
            }
        });
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(accepted.load(), static_cast<int>(OUTBOUND_CAPACITY));
    EXPECT_TRUE(closed->load());
    int last[4] = {-1, -1, -1, -1};
    while (auto m = receiver.try_pop()) {
        const int p = (*m)["p"], i = (*m)["i"];
        EXPECT_GT(i, last[p]);
        last[p] = i;
    }
}

ConnectionEntry entry_for(const Json& identity) {
    auto pair = make_outbound_queue();
    return ConnectionEntry{identity, pair.sender, new_closed_flag(), false};
}

TEST(LiveConnections, ConnectionsOfMember) {
    LiveConnections live;
    std::set<std::string> alice;
    for (int i = 0; i < 4; ++i) {
        ConnectionId id = new_connection_id();
        alice.insert(to_string(id));
        live.emplace(id, entry_for(Json{{"id", "bm_alice"}}));
    }
    live.emplace(new_connection_id(), entry_for(Json{{"id", "bm_bob"}}));
    const ConnectionId anonymous = new_connection_id();
    live.emplace(anonymous, entry_for(Json{{"id", 7}}));

    std::set<std::string> found;
    for (const auto& id : connections_of_member(live, "bm_alice")) found.insert(to_string(id));
    EXPECT_EQ(found, alice);
    EXPECT_TRUE(connections_of_member(live, "bm_carol").empty());
    // An id that is not text counts as the empty text.
    const auto empty = connections_of_member(live, "");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0], anonymous);
}

TEST(LiveConnections, PushToConnectionReachesOnlyALiveOne) {
    LiveConnections live;
    auto [sender, receiver] = make_outbound_queue();
    const ConnectionId id = new_connection_id();
    live.emplace(id, ConnectionEntry{Json{{"id", "bm_alice"}}, sender, new_closed_flag(), false});
    push_to_connection(live, id, Json{{"type", "one"}});
    push_to_connection(live, new_connection_id(), Json{{"type", "gone"}});  // not live: nothing, anywhere
    EXPECT_EQ(test::drain_types(receiver), std::vector<std::string>{"one"});
}

TEST(ConnectionIds, AreVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const ConnectionId id = new_connection_id();
        EXPECT_EQ(id.bytes[6] >> 4, 4);
        EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
        const std::string text = to_string(id);
        EXPECT_EQ(text.size(), 36u);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace bm
