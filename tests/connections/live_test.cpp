#include "connections/live.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "connections/outbound_drain.hpp"

namespace bm {
namespace {

using test::pop_json;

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
    EXPECT_EQ(pop_json(receiver), Json(0));
    EXPECT_EQ(send_to_connection(sender, *closed, Json("again")), PushOutcome::pushed);
    EXPECT_TRUE(closed->load());

    // First in, first out; the refused message never appears.
    for (std::size_t i = 1; i < OUTBOUND_CAPACITY; ++i) EXPECT_EQ(pop_json(receiver), Json(i));
    EXPECT_EQ(pop_json(receiver), Json("again"));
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

// The consumer is woken when its queue stops being empty; while messages wait it is still draining.
TEST(OutboundQueue, WakerRunsWhenTheQueueStopsBeingEmpty) {
    auto [sender, receiver] = make_outbound_queue(8);
    int wakes = 0;
    receiver.set_waker([&] { ++wakes; });
    ASSERT_EQ(sender.push(Json(1)), PushOutcome::pushed);
    ASSERT_EQ(sender.push(Json(2)), PushOutcome::pushed);
    ASSERT_EQ(sender.push(OutboundMessage{share_text(Json(3)), MessageKind::snapshot}), PushOutcome::pushed);
    ASSERT_EQ(sender.push(OutboundMessage{share_text(Json(4)), MessageKind::snapshot}), PushOutcome::pushed);
    EXPECT_EQ(wakes, 1);
    while (receiver.try_pop()) {
    }
    ASSERT_EQ(sender.push(Json(5)), PushOutcome::pushed);
    EXPECT_EQ(wakes, 2);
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
    while (auto m = pop_json(receiver)) {
        const int p = (*m)["p"], i = (*m)["i"];
        EXPECT_GT(i, last[p]);
        last[p] = i;
    }
}

OutboundMessage text_of(std::string text, MessageKind kind = MessageKind::ordinary) {
    return OutboundMessage{std::make_shared<const std::string>(std::move(text)), kind};
}

std::vector<std::string> drain_texts(OutboundReceiver& receiver) {
    std::vector<std::string> out;
    while (auto m = receiver.try_pop()) out.push_back(*m->text);
    return out;
}

// The byte bound refuses like the count bound: the message is lost and the connection marked.
TEST(OutboundQueue, BoundedByBytesAsWellAsCount) {
    auto [sender, receiver] = make_outbound_queue(8, 10);
    auto closed = new_closed_flag();
    EXPECT_EQ(send_to_connection(sender, *closed, text_of("123456")), PushOutcome::pushed);
    EXPECT_EQ(send_to_connection(sender, *closed, text_of("1234")), PushOutcome::pushed);
    EXPECT_EQ(receiver.bytes(), 10u);
    EXPECT_FALSE(closed->load());
    EXPECT_EQ(send_to_connection(sender, *closed, text_of("x")), PushOutcome::full);
    EXPECT_TRUE(closed->load());
    // Writing frees the bytes.
    ASSERT_TRUE(receiver.try_pop().has_value());
    EXPECT_EQ(receiver.bytes(), 4u);
    EXPECT_EQ(sender.push(text_of("abcdef")), PushOutcome::pushed);
    EXPECT_EQ(drain_texts(receiver), (std::vector<std::string>{"1234", "abcdef"}));
    EXPECT_EQ(receiver.bytes(), 0u);
    // One message over the whole budget is refused even on an empty queue.
    EXPECT_EQ(sender.push(text_of(std::string(11, 'y'))), PushOutcome::full);
}

// A newer snapshot takes the place of the unsent one; what was queued around it keeps its order and nothing
// but the older snapshot is dropped.
TEST(OutboundQueue, NewerSnapshotReplacesTheUnsentOneInPlace) {
    auto [sender, receiver] = make_outbound_queue(4, 100);
    ASSERT_EQ(sender.push(text_of("envelope 1")), PushOutcome::pushed);
    ASSERT_EQ(sender.push(text_of("snapshot A", MessageKind::snapshot)), PushOutcome::pushed);
    ASSERT_EQ(sender.push(text_of("envelope 2")), PushOutcome::pushed);
    ASSERT_EQ(sender.push(text_of("snapshot B!", MessageKind::snapshot)), PushOutcome::pushed);
    ASSERT_EQ(sender.push(text_of("reply")), PushOutcome::pushed);
    // The queue holds 4 at most: the replacement took no place of its own.
    EXPECT_EQ(receiver.size(), 4u);
    EXPECT_EQ(receiver.bytes(), 10u + 11u + 10u + 5u);
    EXPECT_EQ(drain_texts(receiver),
              (std::vector<std::string>{"envelope 1", "snapshot B!", "envelope 2", "reply"}));

    // Once taken (being written), a snapshot is no longer replaced: the next one queues behind.
    ASSERT_EQ(sender.push(text_of("snapshot C", MessageKind::snapshot)), PushOutcome::pushed);
    ASSERT_TRUE(receiver.try_pop().has_value());
    ASSERT_EQ(sender.push(text_of("envelope 3")), PushOutcome::pushed);
    ASSERT_EQ(sender.push(text_of("snapshot D", MessageKind::snapshot)), PushOutcome::pushed);
    EXPECT_EQ(drain_texts(receiver), (std::vector<std::string>{"envelope 3", "snapshot D"}));

    // A replacement that would exceed the byte budget is refused and leaves the older snapshot.
    ASSERT_EQ(sender.push(text_of("snapshot E", MessageKind::snapshot)), PushOutcome::pushed);
    ASSERT_EQ(sender.push(text_of("envelope 4")), PushOutcome::pushed);
    EXPECT_EQ(sender.push(text_of(std::string(91, 's'), MessageKind::snapshot)), PushOutcome::full);
    EXPECT_EQ(drain_texts(receiver), (std::vector<std::string>{"snapshot E", "envelope 4"}));
}

// One serialisation reaches every queue as the same buffer.
TEST(OutboundQueue, SharedTextIsPushedNotCopied) {
    auto a = make_outbound_queue();
    auto b = make_outbound_queue();
    const OutboundMessage message{share_text(Json{{"type", "envelope"}, {"event", Json{{"a", 1}}}})};
    EXPECT_EQ(*message.text, R"({"event":{"a":1},"type":"envelope"})");
    ASSERT_EQ(a.sender.push(message), PushOutcome::pushed);
    ASSERT_EQ(b.sender.push(message), PushOutcome::pushed);
    EXPECT_EQ(a.receiver.try_pop()->text.get(), message.text.get());
    EXPECT_EQ(b.receiver.try_pop()->text.get(), message.text.get());
}

// The frame head made with the text is the one every connection writes: a final, unmasked text frame whose
// length takes the form its size calls for.
TEST(SharedText, CarriesTheHeadOfItsFrame) {
    struct Case {
        std::size_t size;
        std::vector<unsigned char> head;
    };
    const Case cases[] = {
        {0, {0x81, 0}},
        {125, {0x81, 125}},
        {126, {0x81, 126, 0, 126}},
        {65535, {0x81, 126, 0xFF, 0xFF}},
        {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
        {250000, {0x81, 127, 0, 0, 0, 0, 0, 0x03, 0xD0, 0x90}},
    };
    for (const Case& c : cases) {
        const SharedText text = std::make_shared<const std::string>(std::string(c.size, 'x'));
        const auto head = text.frame_head();
        EXPECT_EQ(std::vector<unsigned char>(head.begin(), head.end()), c.head) << c.size;
    }
}

// The writer takes what waits in one go, in order, and the places and bytes are free again at once; the count
// and byte limits of one go are kept, yet a message longer than the byte limit still goes alone.
TEST(OutboundQueue, PopBatchTakesInOrderWithinItsLimits) {
    struct Case {
        const char* label;
        std::vector<std::string> queued;
        std::size_t max_count, max_bytes;
        std::vector<std::string> taken;
    };
    const std::vector<Case> cases = {
        {"everything", {"a", "bb", "ccc"}, 8, 100, {"a", "bb", "ccc"}},
        {"count limit", {"a", "bb", "ccc"}, 2, 100, {"a", "bb"}},
        {"byte limit reached", {"aaaa", "bbbb", "cc"}, 8, 8, {"aaaa", "bbbb"}},
        {"byte limit passed by the last", {"aaaa", "bbbbbb", "cc"}, 8, 6, {"aaaa", "bbbbbb"}},
        {"first alone over the limit", {"aaaaaaaaaa", "b"}, 8, 4, {"aaaaaaaaaa"}},
        {"empty queue", {}, 8, 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto [sender, receiver] = make_outbound_queue(4, 100);
        for (const auto& t : c.queued) ASSERT_EQ(sender.push(text_of(t)), PushOutcome::pushed);
        std::vector<OutboundMessage> batch;
        EXPECT_EQ(receiver.pop_batch(batch, c.max_count, c.max_bytes), c.taken.size());
        std::vector<std::string> taken;
        for (const auto& m : batch) taken.push_back(*m.text);
        EXPECT_EQ(taken, c.taken);
        std::size_t left_bytes = 0;
        for (std::size_t i = c.taken.size(); i < c.queued.size(); ++i) left_bytes += c.queued[i].size();
        EXPECT_EQ(receiver.size(), c.queued.size() - c.taken.size());
        EXPECT_EQ(receiver.bytes(), left_bytes);
        // Every taken message freed its place.
        for (std::size_t i = receiver.size(); i < 4; ++i) EXPECT_EQ(sender.push(text_of("x")), PushOutcome::pushed);
        EXPECT_EQ(sender.push(text_of("x")), PushOutcome::full);
    }
}

// The stop reaches every task in, and a task that comes in after the stop began is reached at once; the count
// is what the stop waits on.
TEST(RunningSockets, StopWakesEveryTaskAndLateComers) {
    auto sockets = std::make_shared<RunningSockets>();
    int woken[3] = {0, 0, 0};
    RunningSockets::Place a = sockets->enter([&] { ++woken[0]; });
    RunningSockets::Place b = sockets->enter([&] { ++woken[1]; });
    EXPECT_EQ(sockets->count(), 2u);
    b.leave();
    EXPECT_EQ(sockets->count(), 1u);
    sockets->stop();
    EXPECT_EQ(woken[0], 1);
    EXPECT_EQ(woken[1], 0);  // it had left
    RunningSockets::Place c = sockets->enter([&] { ++woken[2]; });
    EXPECT_EQ(woken[2], 1);
    EXPECT_EQ(sockets->count(), 2u);
    {
        RunningSockets::Place moved = std::move(a);
        a.leave();  // the moved-from place holds nothing
        EXPECT_EQ(sockets->count(), 2u);
    }
    EXPECT_EQ(sockets->count(), 1u);
    c = RunningSockets::Place();
    EXPECT_EQ(sockets->count(), 0u);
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
