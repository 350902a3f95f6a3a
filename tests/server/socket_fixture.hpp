#pragma once
// A community on disk with the owner and Bob, whose connection task runs over a fake socket on one thread: the
// fixture of the connection task's tests and of its admission's.
#include "server/socket_connection.hpp"
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include "common/clock.hpp"
#include "common/random.hpp"
#include "server/commit.hpp"
#include "server/snapshot.hpp"
#include "net/websocket.hpp"

namespace bm {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEveryone = "00000000-0000-4000-8000-000000000000";
constexpr const char* kGeneral = "a1111111-1111-4111-8111-111111111111";

// What the fake socket saw, kept apart from the socket so it outlives the connection task.
struct Wire {
    std::deque<WebSocketMessage> inbox;
    std::vector<std::string> written;
    std::size_t writes = 0;  // gathered writes, each of one or more messages
    std::optional<std::uint16_t> close_code;
    std::string close_reason;
    bool aborted = false;
};

// A WebSocket that reads what the test puts in its inbox and records what the task writes. Every write
// completes at once, as for a client that keeps reading.
class FakeSocket : public WebSocketConnection {
public:
    FakeSocket(asio::io_context& io, std::shared_ptr<Wire> wire)
        : ex_(io.get_executor()), wire_(std::move(wire)), inbox_ready_(ex_) {}

    asio::any_io_executor executor() override { return ex_; }

    asio::awaitable<WebSocketMessage> read() override {
        while (wire_->inbox.empty() && !wire_->aborted && !wire_->close_code) {
            inbox_ready_.expires_at(std::chrono::steady_clock::time_point::max());
            co_await inbox_ready_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (wire_->inbox.empty()) co_return WebSocketMessage{};
        WebSocketMessage m = std::move(wire_->inbox.front());
        wire_->inbox.pop_front();
        co_return m;
    }
    // Takes the gathered frames apart again, checking each is one final text frame.
    asio::awaitable<Status> write_frames(std::span<const asio::const_buffer> frames, std::chrono::milliseconds) override {
        if (wire_->aborted || wire_->close_code) co_return Failure("closed");
        std::string bytes;
        for (const asio::const_buffer& b : frames) bytes.append(static_cast<const char*>(b.data()), b.size());
        std::size_t at = 0;
        while (at < bytes.size()) {
            EXPECT_EQ(static_cast<unsigned char>(bytes[at]), 0x81);
            std::uint64_t length = static_cast<unsigned char>(bytes[at + 1]);
            std::size_t head = 2;
            if (length >= 126) {
                const std::size_t n = length == 126 ? 2 : 8;
                length = 0;
                for (std::size_t i = 0; i < n; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
                head += n;
            }
            wire_->written.push_back(bytes.substr(at + head, length));
            at += head + length;
        }
        ++wire_->writes;
        co_return success();
    }
    asio::awaitable<Status> ping(std::chrono::milliseconds) override { co_return success(); }
    asio::awaitable<Status> close(std::uint16_t code, std::string reason, std::chrono::milliseconds) override {
        wire_->close_code = code;
        wire_->close_reason = std::move(reason);
        inbox_ready_.cancel();
        co_return success();
    }
    void abort() override {
        wire_->aborted = true;
        inbox_ready_.cancel();
    }
    void on_pong(std::function<void()>) override {}

    void deliver(std::string text) {
        wire_->inbox.push_back(WebSocketMessage{WebSocketMessage::Kind::text, std::move(text), 0, {}});
        inbox_ready_.cancel();
    }
    // The peer's close frame (answered by the WebSocket layer itself).
    void peer_closes() {
        wire_->inbox.push_back(WebSocketMessage{WebSocketMessage::Kind::closed, {}, 1000, {}});
        inbox_ready_.cancel();
    }

private:
    asio::any_io_executor ex_;
    std::shared_ptr<Wire> wire_;
    asio::steady_timer inbox_ready_;
};

// A community on disk with the owner and Bob; Bob's connection task runs over a fake socket on one thread.
class SocketConnection : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("socket_connection_" + new_uuid_v4());
        fs::create_directories(dir_);
        CommunityStore store;
        store.path = dir_ / "community.enc";
        store.storage_key = Bytes(32, 0x42);
        store.document = Json{
            {"id", "community-1"}, {"name", "Brindle"}, {"ownerId", "bm_owner"}, {"setupHash", nullptr},
            {"members", Json::array({Json{{"id", "bm_owner"}, {"name", "Owner"}, {"roleIds", Json::array()}}})},
            {"roles", Json::array({Json{{"id", kEveryone}, {"name", "@everyone"}, {"color", nullptr},
                                        {"permissions", {"viewChannel", "sendMessages", "connect"}},
                                        {"position", 0}}})},
            {"rooms", Json::array({Json{{"id", kGeneral}, {"name", "general"}, {"type", "chat"},
                                        {"overwrites", Json::array()}}})},
            {"events", Json::array()},
            {"audit", Json::array()},
            {"access", Json{{"passwordHash", ""}, {"revision", 0}, {"approved", Json::object()}}},
            {"transfer", nullptr},
        };
        app_ = build_app_state(IceSettings{}, Json::object(), dir_, std::move(store), unowned_clock(system_clock()));
    }

    void TearDown() override {
        app_.shutting_down->store(true);
        held_.reset();
        io_.run_for(1500ms);  // the next tick closes the connection
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts Bob's connection and runs it until its first snapshot was written.
    void connect_bob() {
        auto socket = std::make_unique<FakeSocket>(io_, wire_);
        socket_ = socket.get();
        ConnectionStart start{app_, Json{{"id", "bm_bob"}, {"name", "Bob"}}, 4'000'000'000, true, {}};
        asio::co_spawn(io_, run_connection(std::move(start), std::move(socket)), asio::detached);
        step();
        ASSERT_FALSE(wire_->written.empty());
        ASSERT_EQ(type_of(wire_->written.front()), "snapshot");
    }

    // Starts Bob's connection and runs it until it waits for its admission; `cancel` may end that wait.
    void start_bob(asio::cancellation_signal* cancel = nullptr, ConnectionGuard guard = {}) {
        auto socket = std::make_unique<FakeSocket>(io_, wire_);
        socket_ = socket.get();
        ConnectionStart start{app_, Json{{"id", "bm_bob"}, {"name", "Bob"}}, 4'000'000'000, true, std::move(guard)};
        auto task = run_connection(std::move(start), std::move(socket));
        if (cancel) {
            asio::co_spawn(io_, std::move(task), asio::bind_cancellation_slot(cancel->slot(), asio::detached));
        } else {
            asio::co_spawn(io_, std::move(task), asio::detached);
        }
        step();
    }

    // Runs what is ready, and what a save on the store's writer thread makes ready once it ends, until nothing
    // is; a context whose work ran out had stopped, so it is started again first.
    void step() {
        for (;;) {
            io_.restart();
            std::size_t ran = io_.poll();
            std::promise<void> idle;
            asio::post(app_.commits->writer()->pool(), [&idle] { idle.set_value(); });
            idle.get_future().wait();
            io_.restart();
            ran += io_.poll();
            if (ran == 0) return;
        }
    }

    // Takes the state lock and keeps it until release().
    void hold_lock() {
        asio::co_spawn(io_, [this]() -> asio::awaitable<void> { held_.emplace(co_await app_.state->lock()); },
                       asio::detached);
        step();
        ASSERT_TRUE(held_.has_value());
    }
    void release() { held_.reset(); }
    // Takes the save order, as a task committing another batch holds it, until release_order().
    void hold_order() {
        asio::co_spawn(io_, [this]() -> asio::awaitable<void> { order_held_.emplace(co_await app_.commits->order().take()); },
                       asio::detached);
        step();
        ASSERT_TRUE(order_held_.has_value());
    }
    void release_order() { order_held_.reset(); }
    ServerState& locked_state() { return **held_; }

    ConnectionEntry& bob_entry() {
        auto& live = locked_state().live_connections;
        EXPECT_EQ(live.size(), 1u);
        return live.begin()->second;
    }

    static std::string type_of(const std::string& text) {
        auto parsed = parse_json(text);
        return parsed ? std::string(str_field(*parsed, "type")) : "?";
    }
    std::vector<std::string> written_types() const {
        std::vector<std::string> out;
        for (const auto& t : wire_->written) out.push_back(type_of(t));
        return out;
    }

    fs::path dir_;
    asio::io_context io_;
    AppState app_;
    std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
    FakeSocket* socket_ = nullptr;  // alive while the task runs
    std::optional<Guarded<ServerState>::Lock> held_;
    std::optional<SaveOrder::Turn> order_held_;
    ManualClock allowance_clock_;  // for connection limits a test makes of its own; outlives the task
};


}  // namespace
}  // namespace bm
