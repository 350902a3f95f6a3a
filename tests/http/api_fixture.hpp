/*
 * Gives each test its own community. SetUp makes a new signer and three member identities, and
 * sets the manual clock. It writes a hand-built document into a store under a per-test temporary
 * directory, then passes store and clock to build_app_state. call and call_as wrap an ApiRequest,
 * hand it to route_api and block on the shared io_context until the coroutine finishes. connect
 * registers an in-memory connection so that broadcasts can be read back with LiveSocket::types,
 * and outcome turns each result into one string so that case tables compare whole answers.
 */
#pragma once
// A community on disk behind the API's route table, with a manual clock, a real token signer and live
// connections without sockets. Password jobs run on a small runtime's blocking pool.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "access/access.hpp"
#include "common/outbound_http_test_server.hpp"
#include "common/random.hpp"
#include "connections/outbound_drain.hpp"
#include "http/api.hpp"
#include "http/internal/routes.hpp"
#include "signer/token_signer.hpp"

namespace bm::test {

namespace fs = std::filesystem;

// The fixed present in seconds: the clock is set to it and every token issued here starts at it,
// so lifetimes and ticket ages are measured from this value.
inline constexpr std::uint64_t kNowSeconds = 1'700'000'000;
// Serves as the config id, the document id and the community claim of every token signed here;
// tokens signed for any other id count as foreign.
inline constexpr const char* kCommunity = "9d2b7c1e-5f4a-4b3c-8d2e-1f0a9b8c7d6e";
inline constexpr const char* kIssuer = "http://127.0.0.1:8787";
inline constexpr const char* kEveryone = "00000000-0000-4000-8000-000000000000";

// Test-side end of a registered connection: the receiver collects whatever the server queues for
// that connection id.
struct LiveSocket {
    ConnectionId id;
    OutboundReceiver receiver;
    ClosedFlag closed;

    std::vector<std::string> types() { return drain_types(receiver); }
};

class ApiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Its public JWK goes into config_, so route_api checks every token against this test's
        // signer.
        signer_ = std::make_unique<TokenSigner>(std::move(*TokenSigner::generate()));
        owner_ = new_member_identity();
        alice_ = new_member_identity();
        bob_ = new_member_identity();
        // The clock counts milliseconds, hence the factor of 1000.
        clock_.set_unix_millis(kNowSeconds * 1000);
        config_ = Json{{"id", kCommunity}, {"issuer", kIssuer}, {"publicJwk", signer_->public_jwk()}};
        dir_ = fs::temp_directory_path() / ("api_routes_" + new_uuid_v4());
        fs::create_directories(dir_);

        CommunityStore store;
        store.path = dir_ / "community.enc";
        store.storage_key = Bytes(32, 0x42);
        store.clock = &clock_;
        // Three members with no roles, a single @everyone role, empty rooms, events and audit, no
        // transfer, and an empty passwordHash, which the access tests treat as no password being
        // set.
        store.document_ForTest() = Json{
            {"id", kCommunity}, {"name", "Brindle"}, {"ownerId", owner_.member_id}, {"setupHash", nullptr},
            {"members", Json::array({member_record(owner_, "Owner"), member_record(alice_, "Alice"),
                                     member_record(bob_, "Bob")})},
            {"roles", Json::array({Json{{"id", kEveryone}, {"name", "@everyone"}, {"color", "#99aab5"},
                                        {"permissions", {"viewChannel", "sendMessages", "connect"}},
                                        {"position", 0}}})},
            {"rooms", Json::array()},
            {"events", Json::array()},
            {"audit", Json::array()},
            {"access", Json{{"passwordHash", ""}, {"revision", 0}, {"approved", Json::object()}}},
            {"transfer", nullptr},
        };
        // The store is moved in; from here on the document is reached only through state().
        app_ = build_app_state(IceSettings{}, config_, dir_, std::move(store), unowned_clock(clock_));
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static Json member_record(const MemberIdentity& m, const std::string& name) {
        return Json{{"id", m.member_id}, {"name", name}, {"publicKey", m.public_key}, {"roleIds", Json::array()}};
    }

    // Tests run single-threaded with nobody holding the lock: reach the value directly.
    ServerState& state() {
        ServerState* out = nullptr;
        run_void([&]() -> boost::asio::awaitable<void> {
            // The pointer is kept after the lock guard goes out of scope at the end of the
            // coroutine.
            auto lock = co_await app_.state->lock();
            out = &*lock;
        });
        return *out;
    }
    Json& document() { return state().store.document_ForTest(); }

    // One context for the whole process: a finished blocking job or outbound request drops its reply channel on a
    // pool thread, possibly after the awaiting task is done, and that channel's service lives in the context.
    static boost::asio::io_context& io() {
        // Allocated with new and never deleted, so the context is never destroyed at process exit.
        static auto* context = new boost::asio::io_context;
        return *context;
    }

    template <class F>
    void run_void(F body) {
        boost::asio::co_spawn(io(), body, boost::asio::detached);
        // run() returns once the context runs out of work and leaves it stopped, so each call must
        // restart it first.
        io().restart();
        io().run();
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        std::optional<T> out;
        boost::asio::co_spawn(
            io(), [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
            boost::asio::detached);
        io().restart();
        io().run();
        return std::move(*out);
    }

    std::string token(const MemberIdentity& member, std::uint64_t lifetime = 600) {
        return signer_->sign(member_session_claims(kCommunity, kIssuer, member, "Member", kNowSeconds, lifetime));
    }
    static HeaderList bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

    Result<HttpResponse> call(std::string method, std::string path, HeaderList headers, std::string body = "",
                              std::string query = "") {
        ApiRequest request{app_, std::move(method), std::move(path), std::move(query), std::move(headers),
                           std::move(body)};
        return run(route_api(std::move(request), gif_));
    }
    Result<HttpResponse> call_as(const MemberIdentity& member, std::string method, std::string path,
                                 std::string body = "") {
        return call(std::move(method), std::move(path), bearer(token(member)), std::move(body));
    }

    LiveSocket connect(const MemberIdentity& member) {
        auto [sender, receiver] = make_outbound_queue();
        LiveSocket socket{new_connection_id(), std::move(receiver), new_closed_flag()};
        Json identity{{"id", member.member_id}, {"name", "Member"}};
        // The sender goes into live_connections so server-side sends reach socket.receiver;
        // socket.closed is shared with that entry.
        state().live_connections.emplace(socket.id, ConnectionEntry{identity, sender, socket.closed, true});
        return socket;
    }

    // A password that only approved members (and the owner) get past.
    void protect_with_password(const std::string& password) {
        Result<std::string> phc = hash_server_password(password, std::string(16, 's'));
        ASSERT_TRUE(phc.ok());
        // Replaces the whole access block, so approvals set earlier are dropped; tests approve
        // members after calling this.
        document()["access"] = Json{{"passwordHash", *phc}, {"revision", 3}, {"approved", Json::object()}};
    }

    static std::string outcome(const Result<HttpResponse>& r) {
        // A failure becomes "fail: " plus its message, a response its status, a space and its
        // body, e.g. 200 {"ok":true}.
        if (!r) return "fail: " + r.error().message;
        return std::to_string(r->status) + " " + r->body;
    }

    std::unique_ptr<TokenSigner> signer_;
    MemberIdentity owner_, alice_, bob_;
    ManualClock clock_;
    Json config_;
    fs::path dir_;
    AppState app_;
    GifSearch gif_;
};

}  // namespace bm::test
