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
        store.document_ForTest() = Json{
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
};

// While Bob's own message waits for the state lock, what others push to him is still written: a queue that is
// not drained while its connection waits overflows under many simultaneous senders.
TEST_F(SocketConnection, WritesOthersMessagesWhileItsOwnWaitsForTheLock) {
    connect_bob();
    hold_lock();
    const std::size_t before = wire_->written.size();
    socket_->deliver(Json{{"type", "history"}, {"roomId", kGeneral}}.dump());
    io_.poll();  // the message is taken and now waits for the lock
    EXPECT_EQ(wire_->written.size(), before);

    const Json envelope{{"event", Json{{"id", "e1"}, {"roomId", kGeneral}}}, {"type", "envelope"}};
    for (int i = 0; i < 3; ++i) send_to_connection(bob_entry(), envelope);
    io_.poll();
    ASSERT_EQ(wire_->written.size(), before + 3);
    EXPECT_EQ(wire_->written.back(), dump_compact(envelope));

    release();
    io_.poll();
    EXPECT_EQ(written_types().back(), "history");  // handled once the lock was free
    EXPECT_FALSE(wire_->close_code.has_value());
}

// What waits when the writer wakes goes out in one gathered write, in the order pushed.
TEST_F(SocketConnection, WaitingMessagesGoOutInOneWrite) {
    connect_bob();
    hold_lock();
    const std::size_t before = wire_->written.size();
    const std::size_t writes = wire_->writes;
    for (int i = 0; i < 5; ++i) send_to_connection(bob_entry(), Json{{"type", "filler"}, {"n", i}});
    release();
    io_.poll();
    ASSERT_EQ(wire_->written.size(), before + 5);
    EXPECT_EQ(wire_->writes, writes + 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(wire_->written[before + i], dump_compact(Json{{"type", "filler"}, {"n", i}}));
}

// The stop does not wait for a tick: a connection busy with its own message, or still waiting for its
// admission, gets its 1001 at once, and leaves the count the stop waits on. Its entry goes once the lock is
// free again.
TEST_F(SocketConnection, TheStopReachesAConnectionAtOnceWhateverItDoes) {
    for (const bool admitted : {true, false}) {
        SCOPED_TRACE(admitted ? "busy with its own message" : "waiting for its admission");
        *wire_ = Wire{};
        app_.sockets = std::make_shared<RunningSockets>();
        if (admitted) {
            connect_bob();
            hold_lock();
            socket_->deliver(Json{{"type", "history"}, {"roomId", kGeneral}}.dump());
        } else {
            hold_lock();
            start_bob();
        }
        step();
        EXPECT_EQ(app_.sockets->count(), 1u);
        app_.sockets->stop();
        step();
        ASSERT_TRUE(wire_->close_code.has_value());
        EXPECT_EQ(*wire_->close_code, 1001);
        EXPECT_EQ(wire_->close_reason, "Reconnect to the community");
        EXPECT_EQ(app_.sockets->count(), 0u);
        release();
        step();
        hold_lock();
        EXPECT_TRUE(locked_state().live_connections.empty());
        release();
    }
}

// An admission that fails (not the access gate) tells the client why: close 1011 with the failure's sentence,
// and nothing registered.
TEST_F(SocketConnection, AFailedAdmissionClosesWithItsSentence) {
    struct Case {
        const char* label;
        std::function<void(ServerState&)> arrange;
        std::function<void(ServerState&)> restore;
        const char* reason;
    };
    const fs::path store_path = dir_ / "community.enc";
    const Case cases[] = {
        {"the save fails",
         [&](ServerState& s) { s.store.path = dir_ / "absent" / "community.enc"; },
         [&](ServerState& s) { s.store.path = store_path; }, "No such file or directory"},
        {"members is not a list", [](ServerState& s) { s.store.document_ForTest()["members"] = 5; },
         [](ServerState& s) {
             s.store.document_ForTest()["members"] =
                 Json::array({Json{{"id", "bm_owner"}, {"name", "Owner"}, {"roleIds", Json::array()}}});
         },
         "Invalid members"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        *wire_ = Wire{};
        hold_lock();
        c.arrange(locked_state());
        start_bob();
        release();
        step();
        hold_lock();
        EXPECT_TRUE(locked_state().live_connections.empty());
        c.restore(locked_state());
        EXPECT_EQ(locked_state().store.document()["members"].size(), 1u);
        release();
        EXPECT_TRUE(wire_->written.empty());
        ASSERT_TRUE(wire_->close_code.has_value());
        EXPECT_EQ(*wire_->close_code, 1011);
        EXPECT_EQ(wire_->close_reason, c.reason);
        EXPECT_TRUE(wire_->aborted);
    }
}

// An overflow while the tick waits for the lock removes the entry before the tick looks for it: the close is
// still 1001, not the 4003 of a member who left.
TEST_F(SocketConnection, OverflowClosesWithReconnectEvenAfterTheEntryWasRemoved) {
    connect_bob();
    hold_lock();
    io_.run_for(1100ms);  // the next tick is due and waits for the lock
    ConnectionEntry& entry = bob_entry();
    PushOutcome last = PushOutcome::pushed;
    for (std::size_t i = 0; i <= OUTBOUND_CAPACITY && last == PushOutcome::pushed; ++i) {
        last = send_to_connection(entry, Json{{"type", "filler"}, {"n", i}});
    }
    EXPECT_EQ(last, PushOutcome::full);
    ASSERT_TRUE(entry.closed->load());
    broadcast_snapshots(locked_state());  // prunes the marked entry
    EXPECT_TRUE(locked_state().live_connections.empty());
    release();
    io_.poll();
    ASSERT_TRUE(wire_->close_code.has_value());
    EXPECT_EQ(*wire_->close_code, 1001);
    EXPECT_EQ(wire_->close_reason, "Reconnect to the community");
}

// A member removed from the table without an overflow (leaving through the HTTP API) still gets 4003.
TEST_F(SocketConnection, RemovedEntryWithoutOverflowClosesAsLeft) {
    connect_bob();
    hold_lock();
    locked_state().live_connections.clear();
    release();
    io_.run_for(1100ms);
    ASSERT_TRUE(wire_->close_code.has_value());
    EXPECT_EQ(*wire_->close_code, 4003);
    EXPECT_EQ(wire_->close_reason, "Left server");
}


// The admission reads the access gate on the document it meets in the commit queue: a gate that closed after the
// handshake ends the socket silently with nothing registered or saved.
TEST_F(SocketConnection, AdmissionReadsTheGateWhenItIsCommitted) {
    struct Case {
        const char* label;
        Json access;  // set while the admission waits for the lock
        bool admitted;
    };
    const Case cases[] = {
        {"no password", Json{{"passwordHash", ""}, {"revision", 0}, {"approved", Json::object()}}, true},
        {"password set", Json{{"passwordHash", "$argon2id$x"}, {"revision", 1}, {"approved", Json::object()}},
         false},
        {"password set, Bob approved",
         Json{{"passwordHash", "$argon2id$x"}, {"revision", 1}, {"approved", Json{{"bm_bob", true}}}}, true},
    };
    for (const Case& c : cases) {
        *wire_ = Wire{};
        hold_lock();
        start_bob();
        EXPECT_TRUE(wire_->written.empty()) << c.label;
        locked_state().store.document_ForTest()["access"] = c.access;
        release();
        step();
        hold_lock();
        EXPECT_EQ(locked_state().live_connections.size(), c.admitted ? 1u : 0u) << c.label;
        Json& members = locked_state().store.document_ForTest()["members"];
        EXPECT_EQ(members.size(), c.admitted ? 2u : 1u) << c.label;
        members = Json::array({members[0]});  // back to the owner alone
        release();
        if (c.admitted) {
            ASSERT_FALSE(wire_->written.empty()) << c.label;
            EXPECT_EQ(type_of(wire_->written.front()), "snapshot") << c.label;
            app_.shutting_down->store(true);
            io_.restart();
            io_.run_for(1100ms);  // the next tick closes it
            app_.shutting_down->store(false);
        } else {
            EXPECT_TRUE(wire_->written.empty()) << c.label;
            EXPECT_FALSE(wire_->close_code.has_value()) << c.label;
            EXPECT_TRUE(wire_->aborted) << c.label;
        }
    }
}

// An admission taken into another task's batch is committed whether or not its own task's wait is cancelled
// first; a cancelled task waits for the outcome, then ends and takes the registered entry out again: the
// connection is never left in the table.
TEST_F(SocketConnection, AnAdmissionWhoseTaskStoppedWaitingLeavesNoEntry) {
    for (const bool committed_first : {false, true}) {
        *wire_ = Wire{};
        asio::cancellation_signal cancel;
        hold_order();
        hold_lock();
        start_bob(&cancel);
        // This test's holds play the other task: it takes the waiting admission as its batch.
        std::vector<std::shared_ptr<CommitQueue::Entry>> taken = app_.commits->take_batch();
        ASSERT_EQ(taken.size(), 1u);
        if (!committed_first) {
            cancel.emit(asio::cancellation_type::terminal);
            step();
        }
        // A taken request's waiter stays until its outcome, cancelled or not: the admission is registered.
        commit_taken_ForTest(locked_state(), *order_held_, taken);
        ASSERT_TRUE(taken.front()->result && taken.front()->result->ok()) << committed_first;
        EXPECT_EQ(locked_state().live_connections.size(), 1u) << committed_first;
        if (committed_first) {
            cancel.emit(asio::cancellation_type::terminal);
            step();
        }
        release();
        release_order();
        step();
        hold_lock();
        EXPECT_TRUE(locked_state().live_connections.empty()) << committed_first;
        release();
        EXPECT_FALSE(wire_->close_code.has_value()) << committed_first;
    }
}

// A peer that closes while its admission waits gives its place back: an admission nobody has taken is withdrawn
// at once, never saved; one already taken into a batch is saved, but its connection is not left in the table.
TEST_F(SocketConnection, APeerThatGoesWhileItsAdmissionWaitsGivesItsPlaceBack) {
    const auto bobs_places = [&] {
        std::lock_guard lock(app_.connection_limits->mutex);
        const auto& active = app_.connection_limits->counters.user_active;
        return active.contains("bm_bob") ? active.at("bm_bob") : std::size_t{0};
    };
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "taken into a batch" : "nobody took it yet");
        *wire_ = Wire{};
        Result<ConnectionGuard> place = admit_connection(app_.connection_limits, "bm_bob");
        ASSERT_TRUE(place.ok());
        // Another batch holds the commit order, or Bob's own batch waits for the state lock.
        if (taken) {
            hold_lock();
        } else {
            hold_order();
        }
        start_bob(nullptr, std::move(*place));
        EXPECT_EQ(bobs_places(), 1u);
        socket_->peer_closes();
        step();
        if (!taken) {
            EXPECT_EQ(bobs_places(), 0u);  // at once, while the order is still held
            EXPECT_TRUE(app_.commits->take_batch().empty());
            release_order();
        } else {
            release();
        }
        step();
        EXPECT_EQ(bobs_places(), 0u);
        hold_lock();
        EXPECT_TRUE(locked_state().live_connections.empty());
        Json& members = locked_state().store.document_ForTest()["members"];
        EXPECT_EQ(members.size(), taken ? 2u : 1u);
        members = Json::array({members[0]});
        release();
        EXPECT_TRUE(wire_->written.empty());
        EXPECT_FALSE(wire_->close_code.has_value());  // the peer's close was answered by the WebSocket layer
        EXPECT_TRUE(wire_->aborted);
    }
}

// The reader parks behind its own message while that waits for the state lock; no pong can be read meanwhile.
// Only silence while a read was pending counts, including a park still going on when the limit is checked.
TEST(PongWatch, CountsOnlySilenceWhileAReadWasPending) {
    using T = PongWatch::TimePoint;
    const T t0{};
    struct Step {
        enum Kind { pong, park, unpark } kind;
        int at_s;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int checked_at_s;
        int silence_s;
    };
    const std::vector<Case> cases = {
        {"silent reader", {}, 70, 70},
        {"pong resets", {{Step::pong, 50}}, 70, 20},
        {"park over", {{Step::park, 10}, {Step::unpark, 60}}, 70, 20},
        {"park going on", {{Step::park, 10}}, 70, 10},
        {"two parks", {{Step::park, 5}, {Step::unpark, 35}, {Step::park, 40}}, 100, 10},
        {"pong during no park", {{Step::park, 5}, {Step::unpark, 15}, {Step::pong, 20}, {Step::park, 30}}, 90, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PongWatch watch(t0);
        for (const Step& step : c.steps) {
            const T at = t0 + std::chrono::seconds(step.at_s);
            if (step.kind == Step::pong) watch.pong(at);
            if (step.kind == Step::park) watch.parked(at);
            if (step.kind == Step::unpark) watch.unparked(at);
        }
        EXPECT_EQ(watch.silence(t0 + std::chrono::seconds(c.checked_at_s)), std::chrono::seconds(c.silence_s));
    }
}

// The tick, ping and pong rules on a manual clock: each step advances the clock, then records a pong, a ping
// sent or a tick taken, or asks the rules what a tick would do.
TEST(KeepAlive, TickPingAndPongRulesOnTheOneClock) {
    using Verdict = KeepAlive::Verdict;
    struct Step {
        int advance_ms;
        enum Kind { check, pong, pinged } kind;
        Verdict expected = Verdict::keep;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"quiet at first", {{0, Step::check}, {30000, Step::check}}},
        {"ping once 30 s have passed", {{30001, Step::check, Verdict::ping}}},
        {"a ping restarts the interval",
         {{30001, Step::pinged}, {30000, Step::check}, {1, Step::check, Verdict::ping}}},
        {"cut after 65 s of silence", {{65000, Step::pinged}, {0, Step::check}, {1, Step::check, Verdict::cut}}},
        {"a pong keeps the client", {{60000, Step::pong}, {35000, Step::pinged}, {6000, Step::check}}},
        {"silence counts from the last pong", {{60000, Step::pong}, {65001, Step::check, Verdict::cut}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        KeepAlive keep_alive(clock.monotonic_now());
        clock.advance(std::chrono::seconds(5));  // admission took a while: it does not count as silence
        keep_alive.start(clock.monotonic_now());
        for (const Step& step : c.steps) {
            clock.advance(std::chrono::milliseconds(step.advance_ms));
            const auto now = clock.monotonic_now();
            if (step.kind == Step::pong) keep_alive.pongs.pong(now);
            if (step.kind == Step::pinged) keep_alive.pinged(now);
            if (step.kind == Step::check) {
                EXPECT_EQ(keep_alive.check(now), step.expected);
            }
        }
    }
}

TEST(KeepAlive, MissedTicksFollowOneAnotherUntilCaughtUp) {
    ManualClock clock;
    KeepAlive keep_alive(clock.monotonic_now());
    keep_alive.start(clock.monotonic_now());
    EXPECT_TRUE(keep_alive.tick_due(clock.monotonic_now()));  // the first tick fires at once
    keep_alive.tick_taken();
    EXPECT_FALSE(keep_alive.tick_due(clock.monotonic_now()));
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(keep_alive.tick_due(clock.monotonic_now()));
    clock.advance(std::chrono::milliseconds(2501));  // 3.5 s in: the ticks of 1, 2 and 3 s are due in turn
    int taken = 0;
    while (keep_alive.tick_due(clock.monotonic_now())) {
        keep_alive.tick_taken();
        ++taken;
    }
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(keep_alive.next_tick() - clock.monotonic_now(), std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace bm
