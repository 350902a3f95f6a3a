#pragma once
// A community with two call rooms and a chat room, live connections without sockets, a manual clock, and a
// way to run voice commands and the relay-access tasks they start to completion.
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "connections/outbound_drain.hpp"
#include "ice/ice_servers.hpp"
#include "server/app_state.hpp"
#include "server/socket_voice.hpp"
#include "voice/broadcast.hpp"
#include "voice/commands.hpp"

namespace bm::voice_test {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kCommunity = "9d2b7c1e-5f4a-4b3c-8d2e-1f0a9b8c7d6e";
constexpr const char* kEveryone = "00000000-0000-4000-8000-000000000000";
constexpr const char* kCall = "c1111111-1111-4111-8111-111111111111";
constexpr const char* kHiddenCall = "c2222222-2222-4222-8222-222222222222";  // Eve may not see it
constexpr const char* kChat = "a3333333-3333-4333-8333-333333333333";
constexpr const char* kRequest = "f0000000-0000-4000-8000-0000000000aa";

inline std::string session(int n) { return "5e550000-0000-4000-8000-" + std::string(11, '0') + std::to_string(n % 10); }

struct Connection {
    ConnectionId id;
    Json identity;
    OutboundReceiver receiver;
    ClosedFlag closed;

    std::string member() const { return identity["id"]; }
    std::vector<Json> drain() { return test::drain(receiver); }
    std::vector<std::string> types() { return test::drain_types(receiver); }
    // The last message of a type among what waits, dropping the rest.
    Json last(const std::string& type) {
        Json found;
        for (Json& m : drain()) {
            if (m["type"] == type) found = std::move(m);
        }
        return found;
    }
};

class VoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_.set_unix_millis(kNow);
        Json members = Json::array({Json{{"id", "bm_owner"}, {"name", "Owner"}, {"roleIds", Json::array()}}});
        for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "eve"}) {
            members.push_back(Json{{"id", std::string("bm_") + name}, {"name", name}, {"roleIds", Json::array()}});
        }
        auto room = [](const char* id, const char* type, Json overwrites) {
            return Json{{"id", id},     {"name", id},    {"type", type}, {"creatorId", "bm_owner"},
                        {"topic", ""}, {"nsfw", false}, {"overwrites", std::move(overwrites)}};
        };
        const Json hide_from_eve = Json::array({Json{{"type", "member"}, {"targetId", "bm_eve"},
                                                     {"allow", Json::array()}, {"deny", {"viewChannel"}}}});
        CommunityStore store;
        store.document_ForTest() = Json{
            {"id", kCommunity},
            {"name", "Brindle"},
            {"ownerId", "bm_owner"},
            {"members", members},
            {"roles", Json::array({Json{{"id", kEveryone}, {"name", "@everyone"}, {"color", "#99aab5"},
                                        {"permissions", {"viewChannel", "sendMessages", "connect"}},
                                        {"position", 0}}})},
            {"rooms", Json::array({room(kChat, "chat", Json::array()), room(kCall, "call", Json::array()),
                                   room(kHiddenCall, "call", hide_from_eve)})},
            {"events", Json::array()},
            {"audit", Json::array()},
            {"access", Json{{"passwordHash", ""}, {"revision", 0}, {"approved", Json::object()}}},
            {"transfer", nullptr},
        };
        app_ = build_app_state(IceSettings{}, Json{{"id", kCommunity}}, {}, std::move(store), unowned_clock(clock_));
    }

    void use_settings(IceSettings settings) { app_.ice_settings = std::make_shared<const IceSettings>(std::move(settings)); }
    void use_issuer(std::shared_ptr<const IceIssuer> issuer) { state().voice_registry.issuer = std::move(issuer); }

    ServerState& state() {
        ServerState* out = nullptr;
        run([&]() -> boost::asio::awaitable<void> {
            auto lock = co_await app_.state->lock();
            out = &*lock;
        });
        return *out;
    }
    Json& document() { return state().store.document_ForTest(); }

    template <class F>
    void run(F body) {
        io_.restart();
        boost::asio::co_spawn(io_, body, boost::asio::detached);
        io_.run();  // also runs the relay-access tasks the body started
    }

    Connection connect(const std::string& member) {
        auto [sender, receiver] = make_outbound_queue();
        Json identity{{"id", member}, {"name", member}, {"publicKey", "pk-" + member}};
        Connection c{new_connection_id(), identity, std::move(receiver), new_closed_flag()};
        state().live_connections.emplace(c.id, ConnectionEntry{identity, sender, c.closed, true});
        return c;
    }
    void disconnect(const Connection& c) { state().live_connections.erase(c.id); }

    Status voice(Connection& c, const Json& message) {
        Status out = Failure("not run");
        run([&]() -> boost::asio::awaitable<void> {
            out = co_await handle_voice_command(app_, c.id, c.identity, message);
        });
        return out;
    }
    std::string sentence(const Status& s) { return s.ok() ? "ok" : s.error().message; }

    static Json join(const std::string& sid, const char* room = kCall) {
        return Json{{"type", "voiceJoin"}, {"sessionId", sid}, {"roomId", room}, {"requestId", kRequest}};
    }
    static Json prepare(const std::string& sid, const char* room = kCall) {
        return Json{{"type", "voicePrepare"}, {"sessionId", sid}, {"roomId", room}, {"requestId", kRequest}};
    }
    static Json leave(const std::string& sid) { return Json{{"type", "voiceLeave"}, {"sessionId", sid}}; }

    // A call place put in directly, granted or not.
    void place(const Connection& c, const std::string& sid, bool granted, const char* room = kCall,
               std::optional<std::int64_t> expires = std::nullopt) {
        VoiceParticipant p;
        p.user_id = c.identity["id"];
        p.room_id = room;
        p.session_id = sid;
        p.granted = granted;
        p.ice_expires_at = expires;
        p.signal_window = VoiceRateWindow{kNow, 0};
        state().voice_registry.participants[c.id] = p;
    }

    // One context for every run, declared first so it goes last: an outbound pool thread may still hold a
    // relay-access task's reply channel for a moment after the task ended, and releasing it needs the context's
    // channel service. A fixture's own OutboundHttp, a member of the derived class, joins its threads before.
    boost::asio::io_context io_;
    ManualClock clock_;
    AppState app_;
};

}  // namespace bm::voice_test
