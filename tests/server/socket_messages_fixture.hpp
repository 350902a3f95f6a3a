/*
 * Builds an encrypted community store in a fresh temporary folder and hands it to build_app_state
 * with a manual clock fixed at kNowSeconds. The fixture then registers connections directly in the
 * server state's live_connections map, so the handler's fan-out lands in in-memory outbound queues
 * instead of sockets. Every coroutine, whether a handled message or a lock taken to reach the
 * state, runs to completion on its own io_context, so tests stay sequential. SetUp must run before
 * any helper, because state() reads app_ and connect() reads state(). Reauthentication tokens come
 * from the fixture's own TokenSigner, whose public JWK is placed in the config given to
 * build_app_state.
 */
#pragma once
// A community on disk with its owner, a member with a signed token and connections that record what they are
// sent: shared by the socket message tests and the commit tests.
#include "server/socket_messages.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "connections/outbound_drain.hpp"
#include "runtime/lock_turns.hpp"
#include "server/app_state.hpp"
#include "server/commit.hpp"
#include "store/held_save.hpp"
#include "store/store_file.hpp"
#include "signer/token_signer.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

// Clock time in seconds. SetUp sets the manual clock to it in milliseconds, and connect grants
// access until 600 seconds after it.
constexpr std::uint64_t kNowSeconds = 1'700'000'000;
constexpr const char* kCommunity = "9d2b7c1e-5f4a-4b3c-8d2e-1f0a9b8c7d6e";
constexpr const char* kIssuer = "http://127.0.0.1:8787";
// kEveryone and kGeneral are the ids of the document's only role and only room; kEvent and
// kRequest are the envelope id and request id the tests send.
constexpr const char* kEveryone = "00000000-0000-4000-8000-000000000000";
constexpr const char* kGeneral = "a1111111-1111-4111-8111-111111111111";
constexpr const char* kEvent = "e0000000-0000-4000-8000-000000000001";
constexpr const char* kRequest = "f0000000-0000-4000-8000-0000000000aa";

// Id source for the store. The last digit cycles 1, 2, …, 9, 0, so ids repeat after ten calls: the
// first call gives "00000000-0000-4000-8000-000000000001" (11 zeros and the digit 1), and the
// tenth ends in 0.
class CountingIds : public IdSource {
public:
    std::string new_id() override { return "00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(++n_ % 10); }

private:
    int n_ = 0;
};

// A client as the server sees it. The session is passed to handle_socket_message, and the receiver
// is the far end of the queue whose sender sits in live_connections. drain and types each remove
// what they return, so a later call sees only newer messages.
struct Connection {
    SocketSession session;
    OutboundReceiver receiver;
    ClosedFlag closed;

    std::vector<Json> drain() { return test::drain(receiver); }
    std::vector<std::string> types() { return test::drain_types(receiver); }
};

// A community on disk with the owner, Alice (a real identity, creator of #general), Bob, and Eve who may not
// see #general; several live connections over it; no sockets.
class SocketMessages : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh signing key for each test. Its public JWK goes into config_, and session_token
        // signs with the same key.
        signer_ = std::make_unique<TokenSigner>(std::move(*TokenSigner::generate()));
        // Alice is the only member whose record carries a publicKey, and the reauthenticate tests
        // sign her tokens.
        alice_ = new_member_identity();
        clock_.set_unix_millis(kNowSeconds * 1000);
        config_ = Json{{"id", kCommunity}, {"issuer", kIssuer}, {"publicJwk", signer_->public_jwk()}};
        // A random uuid in the folder name keeps separate runs from sharing a store.
        dir_ = fs::temp_directory_path() / ("socket_messages_" + new_uuid_v4());
        fs::create_directories(dir_);

        CommunityStore store;
        store.path = dir_ / "community.enc";
        store.storage_key = Bytes(32, 0x42);
        store.clock = &clock_;
        store.ids = &ids_;
        // The document is written directly. Eve has a member overwrite denying viewChannel on
        // #general, which is why room traffic never reaches her. Alice alone holds a role id, and
        // no member is approved.
        store.document_ForTest() = Json{
            {"id", kCommunity}, {"name", "Brindle"}, {"ownerId", "bm_owner"}, {"setupHash", nullptr},
            {"members", Json::array({
                Json{{"id", "bm_owner"}, {"name", "Owner"}, {"roleIds", Json::array()}},
                Json{{"id", alice_.member_id}, {"name", "Alice"}, {"publicKey", alice_.public_key},
                     {"roleIds", Json::array({"r-1"})}},
                Json{{"id", "bm_bob"}, {"name", "Bob"}, {"roleIds", Json::array()}},
                Json{{"id", "bm_eve"}, {"name", "Eve"}, {"roleIds", Json::array()}},
            })},
            {"roles", Json::array({Json{{"id", kEveryone}, {"name", "@everyone"}, {"color", "#99aab5"},
                                        {"permissions", {"viewChannel", "sendMessages", "connect"}},
                                        {"position", 0}}})},
            {"rooms", Json::array({Json{{"id", kGeneral}, {"name", "general"}, {"type", "chat"},
                                        {"creatorId", alice_.member_id}, {"topic", ""},
                                        {"overwrites", Json::array({Json{{"type", "member"},
                                                                         {"targetId", "bm_eve"},
                                                                         {"allow", Json::array()},
                                                                         {"deny", {"viewChannel"}}}})}}})},
            {"events", Json::array()},
            {"audit", Json::array()},
            {"access", Json{{"passwordHash", ""}, {"revision", 0}, {"approved", Json::object()}}},
            {"transfer", nullptr},
        };
        // The store is moved into the app state, so tests must reach it through state().store
        // afterwards. The clock is borrowed, not owned.
        app_ = build_app_state(IceSettings{}, config_, dir_, std::move(store), unowned_clock(clock_));
    }

    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    ServerState& state() { return *state_ptr(); }
    // The pointer outlives the lock guard taken inside the coroutine, and stays usable for as long
    // as app_.state exists.
    ServerState* state_ptr() {
        // Tests run single-threaded with nobody holding the lock: reach the value directly.
        ServerState* out = nullptr;
        run([&]() -> boost::asio::awaitable<void> {
            auto lock = co_await app_.state->lock();
            out = &*lock;
        });
        return out;
    }

    // The identity a connected Alice presents, including her public key. The reauthenticate tests
    // compare new tokens against it.
    Json alice_profile() const {
        return Json{{"id", alice_.member_id}, {"name", "Alice"}, {"publicKey", alice_.public_key},
                    {"availability", "online"}, {"statusText", ""}, {"statusExpiresAt", nullptr}};
    }

    // Creates an outbound queue, keeps its receiver in the Connection and registers its sender in
    // live_connections under the session id, so broadcasts reach it. Passing v2 = false makes a
    // connection that createRole refuses for lack of the capability.
    Connection connect(Json identity, bool v2 = true) {
        auto [sender, receiver] = make_outbound_queue();
        Connection c{SocketSession{new_connection_id(), identity, kNowSeconds + 600, v2}, std::move(receiver),
                     new_closed_flag()};
        // The session is held twice: once in the Connection and once as the entry's identity.
        // Changing c.session.access_expiry touches only the Connection's copy.
        state().live_connections.emplace(c.session.id, ConnectionEntry{identity, sender, c.closed, v2});
        return c;
    }
    Connection connect_member(const std::string& id) { return connect(Json{{"id", id}, {"name", id}}); }

    Status handle(Connection& c, const Json& message) {
        // Starts as a failure, so a coroutine that never finished shows up as "not run".
        Status out = Failure("not run");
        run([&]() -> boost::asio::awaitable<void> {
            out = co_await handle_socket_message(app_, c.session, message, clock_);
        });
        return out;
    }

    template <class F>
    void run(F body) {
        // A new io_context for each call. run() returns once the spawned coroutine and any work it
        // posted are done.
        boost::asio::io_context io;
        boost::asio::co_spawn(io, body, boost::asio::detached);
        io.run();
    }

    std::string session_token(const MemberIdentity& member, std::uint64_t lifetime) {
        // Claims issued at kNowSeconds with the display name "Alice B." for whichever member is
        // passed. Lifetime 900 gives an expiry of kNowSeconds + 900, and any accepted renewal
        // renames the member.
        return signer_->sign(member_session_claims(kCommunity, kIssuer, member, "Alice B.", kNowSeconds, lifetime));
    }

    // Turns a Status into "ok" or its error message, so expectations compare plain strings.
    std::string sentence(const Status& s) { return s.ok() ? "ok" : s.error().message; }

    std::unique_ptr<TokenSigner> signer_;
    MemberIdentity alice_;
    ManualClock clock_;
    CountingIds ids_;
    Json config_;
    fs::path dir_;
    // Declared last, so it is destroyed first, while clock_ and ids_, which the store points at,
    // still exist.
    AppState app_;
};

}  // namespace
}  // namespace bm
