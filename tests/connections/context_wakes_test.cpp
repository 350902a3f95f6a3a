#include "connections/context_wakes.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "connections/live.hpp"

namespace bm {
namespace {

namespace asio = boost::asio;

// Connections whose writers run on two other I/O threads, woken through context_waker, while this thread pushes
// batches to all of them as a fan-out does: each connection's writer takes every message once, in the order
// pushed, on its own context's thread.
TEST(ContextWakes, WritersOnOtherThreadsTakeEachConnectionsMessagesInOrder) {
    constexpr int kConnections = 40;
    constexpr int kBatches = 300;
    constexpr int kPerBatch = 3;
    asio::io_context contexts[2];
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& c : contexts) guards.push_back(asio::make_work_guard(c));
    std::thread::id thread_of[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            thread_of[i] = std::this_thread::get_id();
            contexts[i].run();
        });
    }

    struct Connection {
        OutboundSender sender;
        OutboundReceiver receiver;
        std::vector<std::string> written;  // touched only on the writer's thread until the end
        std::atomic<int> count{0};
        std::atomic<bool> wrong_thread{false};
        std::atomic<int> wakes{0};
    };
    std::vector<std::unique_ptr<Connection>> connections;
    for (int k = 0; k < kConnections; ++k) {
        auto c = std::make_unique<Connection>();
        auto [sender, receiver] = make_outbound_queue(kBatches * kPerBatch, 64u << 20);
        c->sender = sender;
        c->receiver = std::move(receiver);
        const int context = k % 2;
        Connection* raw = c.get();
        c->receiver.set_waker(context_waker(contexts[context].get_executor(), [raw, context, &thread_of] {
            raw->wakes.fetch_add(1);
            if (std::this_thread::get_id() != thread_of[context]) raw->wrong_thread = true;
            std::vector<OutboundMessage> batch;
            while (raw->receiver.pop_batch(batch, 64, 1u << 20) > 0) {
                for (const OutboundMessage& m : batch) raw->written.push_back(*m.text);
                raw->count.fetch_add(static_cast<int>(batch.size()));
                batch.clear();
            }
        }));
        connections.push_back(std::move(c));
    }

    for (int b = 0; b < kBatches; ++b) {
        std::vector<OutboundMessage> batch;
        for (int i = 0; i < kPerBatch; ++i)
            batch.push_back(OutboundMessage{share_text(Json(b * kPerBatch + i))});
        for (auto& c : connections) {
            std::vector<OutboundMessage> copy = batch;
            ASSERT_EQ(c->sender.push_all(copy), PushOutcome::pushed);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (auto& c : connections) {
        while (c->count.load() < kBatches * kPerBatch && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    guards.clear();
    for (auto& c : contexts) c.stop();
    for (auto& t : threads) t.join();

    for (auto& c : connections) {
        ASSERT_EQ(c->written.size(), static_cast<std::size_t>(kBatches * kPerBatch));
        for (int i = 0; i < kBatches * kPerBatch; ++i) ASSERT_EQ(c->written[i], std::to_string(i));
        EXPECT_FALSE(c->wrong_thread.load());
        // A wake-up per queue that went from empty to non-empty, at most: never one per message.
        EXPECT_LE(c->wakes.load(), kBatches);
    }
}

}  // namespace
}  // namespace bm
