// The socket server's hot paths in process, without sockets: one accepted envelope (save plus fan-out to every
// permitted connection) as the history and the number of connections grow, and one snapshot broadcast.
// Reports only.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/app_state.hpp"
#include "server/snapshot.hpp"
#include "server/socket_messages.hpp"

namespace {

// The one room of the fixture community; every benchmark envelope is addressed to it.
constexpr const char* kRoom = "a1111111-1111-4111-8111-111111111111";
// Id of the only role in the fixture document, named @everyone, which carries the view, send and
// connect permissions.
constexpr const char* kEveryone = "00000000-0000-4000-8000-000000000000";

// Offsetting by 1000000 gives every id the same width: i = 0 gives "bm_1000000", the ownerId
// written in community(), so connection 0 is the owner.
std::string member_id(int i) { return "bm_" + std::to_string(1000000 + i); }

// Builds the stored community document with `members` members, one role, one room and `events`
// envelope events. With events = 1000 this is one init event with sequence 1 and 999 messages with
// sequences 2 to 1000.
bm::Json community(int members, std::int64_t events) {
    bm::Json doc = bm::Json::parse(R"({"id":"c","name":"n","ownerId":"bm_1000000","setupHash":null,
        "audit":[],"events":[],"access":{"passwordHash":"","revision":0,"approved":{}}})");
    doc["roles"] = bm::Json::array({bm::Json{{"id", kEveryone}, {"name", "@everyone"}, {"position", 0},
                                             {"permissions", {"viewChannel", "sendMessages", "connect"}}}});
    doc["rooms"] = bm::Json::array({bm::Json{{"id", kRoom}, {"name", "general"}, {"type", "chat"},
                                             {"creatorId", member_id(0)}, {"topic", ""},
                                             {"overwrites", bm::Json::array()}}});
    doc["members"] = bm::Json::array();
    for (int i = 0; i < members; ++i) {
        doc["members"].push_back(bm::Json{{"id", member_id(i)}, {"name", "m"}, {"roleIds", bm::Json::array()}});
    }
    // The init event is written unconditionally, so the history holds at least one event even when
    // `events` is 0 or less.
    doc["events"].push_back({{"type", "envelope"}, {"id", bm::new_uuid_v4()}, {"roomId", kRoom}, {"kind", "init"},
                             {"data", "QUJD"}, {"senderId", member_id(0)}, {"sequence", 1},
                             {"createdAt", "2025-03-04T05:06:07.089Z"}});
    // Each message carries 200 bytes of data, the same size envelope() sends, so the history grows
    // by entries of similar size.
    for (std::int64_t i = 1; i < events; ++i) {
        doc["events"].push_back({{"type", "envelope"}, {"id", bm::new_uuid_v4()}, {"roomId", kRoom},
                                 {"kind", "message"}, {"data", std::string(200, 'Q')}, {"senderId", member_id(0)},
                                 {"sequence", static_cast<std::uint64_t>(i + 1)},
                                 {"createdAt", "2025-03-04T05:06:07.089Z"}});
    }
    return doc;
}

// The state as the server builds it; each envelope goes the way a socket's does, through the commit queue.
struct Fixture {
    std::filesystem::path folder;
    bm::AppState app;
    bm::ServerState* state = nullptr;  // reached directly: nothing else runs while a benchmark does
    std::vector<bm::OutboundReceiver> receivers;
    bm::SocketSession sender;

    // Member i and connection i share member_id(i), and community() is given `connections` as its
    // member count, so every connection matches a member of the document.
    Fixture(int connections, std::int64_t events) {
        std::string pattern = (std::filesystem::temp_directory_path() / "bm-socket-bench-XXXXXX").string();
        // mkdtemp edits the XXXXXX suffix in place, so it is called on the string's own buffer,
        // and the folder is taken from the edited string.
        if (::mkdtemp(pattern.data()) != nullptr) folder = pattern;
        bm::CommunityStore store;
        store.path = folder / "community.enc";
        store.storage_key = bm::Bytes(32, 7);
        // The document is set in memory on the store before build_app_state takes ownership of it.
        store.document_ForTest() = community(connections, events);
        app = bm::build_app_state(bm::IceSettings{}, bm::Json::object(), folder, std::move(store),
                                  bm::unowned_clock(bm::system_clock()));
        // Takes the state's lock once inside a coroutine and keeps only the raw pointer; the lock
        // handle `held` goes out of scope when the coroutine finishes.
        run([&]() -> boost::asio::awaitable<void> {
            auto held = co_await app.state->lock();
            state = &*held;
        });
        // Every connection gets its own outbound queue. The sending half goes into the live
        // connection entry, and the receiving half is kept so drain() can empty it.
        for (int i = 0; i < connections; ++i) {
            auto [tx, rx] = bm::make_outbound_queue();
            const bm::ConnectionId id = bm::new_connection_id();
            const bm::Json identity{{"id", member_id(i)}, {"name", "m"}};
            state->live_connections.emplace(id, bm::ConnectionEntry{identity, tx, bm::new_closed_flag(), true});
            receivers.push_back(std::move(rx));
            // The first connection also serves as the session that sends every envelope.
            if (i == 0) sender = bm::SocketSession{id, identity, UINT64_MAX, true};
        }
    }
    // The error_code overload of remove_all reports failure through `ec` instead of throwing, so
    // destruction cannot throw.
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    // Each call builds a fresh io_context. io.run() returns only when the spawned coroutine and
    // the work it queued are done, so run() behaves as a blocking call.
    template <class F>
    static void run(F body) {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, body, boost::asio::detached);
        io.run();
    }
    bm::Status send(const bm::Json& message) {
        // Starts as a failure so that a coroutine that never assigns `out` is reported as "not
        // run" rather than as success.
        bm::Status out = bm::Failure("not run");
        run([&]() -> boost::asio::awaitable<void> {
            out = co_await bm::handle_socket_message(app, sender, message, *app.clock);
        });
        return out;
    }
    // Pops every queued message from every receiver so the queues do not grow across iterations;
    // try_pop is called until it returns nothing.
    void drain() {
        for (auto& rx : receivers) {
            while (rx.try_pop()) {
            }
        }
    }
};

// Each call draws a new id, so each iteration submits a distinct event.
bm::Json envelope() {
    return bm::Json{{"type", "envelope"}, {"id", bm::new_uuid_v4()}, {"roomId", kRoom}, {"kind", "message"},
                    {"data", std::string(200, 'Q')}};
}

// One accepted envelope with N connections (history 1000 events): save, fan-out to N queues, success reply.
void BM_EnvelopeFanOut(benchmark::State& st) {
    const int connections = static_cast<int>(st.range(0));
    Fixture f(connections, 1000);
    for (auto _ : st) {
        bm::Status handled = f.send(envelope());
        if (!handled) st.SkipWithError(handled.error().message.c_str());
        // Draining the queues is excluded from the measured time.
        st.PauseTiming();
        f.drain();
        st.ResumeTiming();
    }
    // Each iteration counts connections + 1 pushes: one per connection for the fan-out plus the
    // reply to the sender. For 128 connections that is 129 per iteration, and kIsRate divides the
    // total by elapsed time.
    st.counters["pushes/s"] = benchmark::Counter(static_cast<double>(st.iterations()) * (connections + 1),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnvelopeFanOut)->Arg(1)->Arg(16)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond);

// One accepted envelope against the size of the stored history (one connection): the save dominates. The
// history grows by one event per iteration, a small part of the sizes measured.
void BM_EnvelopeSave(benchmark::State& st) {
    // A single connection, so the fan-out is negligible and the history size from range(0) drives
    // the cost.
    Fixture f(1, st.range(0));
    for (auto _ : st) {
        bm::Status handled = f.send(envelope());
        if (!handled) st.SkipWithError(handled.error().message.c_str());
        st.PauseTiming();
        f.drain();
        st.ResumeTiming();
    }
}
BENCHMARK(BM_EnvelopeSave)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// One snapshot broadcast to N connections (each viewer's own snapshot).
void BM_SnapshotBroadcast(benchmark::State& st) {
    const int connections = static_cast<int>(st.range(0));
    Fixture f(connections, 1);
    for (auto _ : st) {
        // Rebuilds and queues a snapshot for every live connection from the current document.
        bm::push_snapshots(f.state->store.document(), f.state->live_connections, 0);
        st.PauseTiming();
        f.drain();
        st.ResumeTiming();
    }
    // One snapshot per connection per iteration: with 512 connections, 10 iterations count 5120
    // snapshots, divided by elapsed time.
    st.counters["snapshots/s"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * connections, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SnapshotBroadcast)->Arg(16)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
