/*
 * Drives the voice commands through the VoiceTest fixture. Connections send join, prepare, leave
 * and signal messages, and each test checks the reply sentence, what other connections drain and
 * the shared voice_registry. Background steps such as leave_call, expire_relay_access,
 * broadcast_voice_state and relay_access_task run directly inside a coroutine that holds the state
 * lock. The fixture clock is moved to test the edges of the rate windows, and ServiceJoins sends
 * relay issuance to a local HTTP server that always answers 503. The last two tests check
 * window_age and the signature decoder on their own.
 */
#include <algorithm>

#include "common/encoding.hpp"
#include "common/outbound_http.hpp"
#include "common/outbound_http_test_server.hpp"
#include "voice/internal/signature.hpp"
#include "voice_fixture.hpp"

namespace bm::voice_test {
namespace {

using namespace std::chrono_literals;

// Sixty-four identical bytes encode to 88 base64 characters ending in two = signs, since 64 is one
// byte over a multiple of three. Sixty-four decoded bytes is the length the signal check accepts.
const std::string kSignature = base64_encode(std::string(64, '\x5a'));

// The publicKey is taken from the sender's own identity. A message built here therefore passes the
// identity check, and only a field that a test overwrites can make it fail.
Json signal_to(const Connection& from, const Connection& to, const std::string& from_sid, const std::string& to_sid) {
    return Json{{"type", "voiceSignal"},   {"sessionId", from_sid}, {"roomId", kCall},
                {"targetId", to.member()}, {"targetSessionId", to_sid}, {"payload", "offer"},
                {"publicKey", from.identity["publicKey"]}, {"signature", kSignature}};
}

// Static ICE servers pass through unchanged in voiceState. A connection that has not joined
// receives presence but never voiceState. Presence names every call room the receiver may see, and
// user ids come in no promised order, hence the sort.
TEST_F(VoiceTest, TwoMembersJoinAndSeeEachOther) {
    IceSettings settings;
    settings.static_servers = Json::array({Json{{"urls", Json::array({"stun:stun.example:3478"})}}});
    use_settings(settings);
    Connection a = connect("bm_a"), b = connect("bm_b"), watcher = connect("bm_c");

    ASSERT_EQ(sentence(voice(a, join(session(1)))), "ok");
    Json state_a = a.last("voiceState");
    EXPECT_EQ(state_a, (Json{{"type", "voiceState"}, {"roomId", kCall}, {"sessionId", session(1)},
                             {"participants", Json::array({Json{{"userId", "bm_a"}, {"sessionId", session(1)}}})},
                             {"iceServers", settings.static_servers}}));

    ASSERT_EQ(sentence(voice(b, join(session(2)))), "ok");
    const Json participants = b.last("voiceState")["participants"];
    EXPECT_EQ(participants.size(), 2u);
    EXPECT_EQ(a.last("voiceState")["participants"].size(), 2u);

    // Everybody with access learns the presence, for every call room they may see.
    std::vector<Json> seen = watcher.drain();
    ASSERT_FALSE(seen.empty());
    const Json presence = seen.back();
    ASSERT_EQ(presence["type"], "voicePresence");
    EXPECT_EQ(presence["serverId"], kCommunity);
    ASSERT_EQ(presence["rooms"].size(), 2u);
    EXPECT_EQ(presence["rooms"][0]["roomId"], kCall);
    std::vector<std::string> ids = presence["rooms"][0]["userIds"];
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"bm_a", "bm_b"}));
    EXPECT_EQ(presence["rooms"][1], (Json{{"roomId", kHiddenCall}, {"userIds", Json::array()}}));
    for (const Json& m : seen) EXPECT_NE(m["type"], "voiceState");  // not in a call: no voiceState
}

// Malformed fields are refused with the decoder's sentence before any permission check. Room ids
// in upper case, without hyphens or in braces, a chat room and other ids all get the permission
// sentence rather than a format error.
TEST_F(VoiceTest, CommonChecksComeFirst) {
    Connection a = connect("bm_a");
    struct Case {
        Json message;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {Json{{"type", "voiceLeave"}}, "invalid length: found 0"},
        {Json{{"type", "voiceJoin"}, {"sessionId", "xyz"}}, "invalid length: found 3"},
        {Json{{"type", "voicePrepare"}, {"sessionId", session(1)}, {"roomId", 7}}, "invalid length: found 0"},
        {prepare(session(1), kChat), "Connect permission required"},
        {prepare(session(1), "C1111111-1111-4111-8111-111111111111"), "Connect permission required"},
        {prepare(session(1), "c1111111111141118111111111111111"), "Connect permission required"},
        {prepare(session(1), "{c1111111-1111-4111-8111-111111111111}"), "Connect permission required"},
        {prepare(session(1), "a4444444-4444-4444-8444-444444444444"), "Connect permission required"},
        {Json{{"type", "voicePrepare"}, {"sessionId", session(1)}, {"roomId", kCall}}, "invalid length: found 0"},
        {Json{{"type", "voiceJoin"}, {"sessionId", session(1)}, {"roomId", kCall}, {"requestId", 12}},
         "invalid length: found 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(sentence(voice(a, c.message)), c.sentence) << c.message.dump();

    // The access gate is checked under the lock.
    document()["access"] = Json{{"passwordHash", "$argon2id$x"}, {"approved", Json::object()}};
    EXPECT_EQ(sentence(voice(a, prepare(session(1)))), "Server password required");
    EXPECT_TRUE(a.drain().empty());
}

// Ten prepares fit in one window. The eleventh is refused until the clock reaches the window's
// start plus 10000 ms, and at that moment a new window opens. Each accepted prepare is answered
// with voicePrepared, whose relayAvailable shows whether relay settings are configured.
TEST_F(VoiceTest, PrepareAnswersAndCountsItsWindow) {
    Connection a = connect("bm_a");
    ASSERT_EQ(sentence(voice(a, prepare(session(1)))), "ok");
    EXPECT_EQ(a.drain(), std::vector<Json>{(Json{{"type", "voicePrepared"}, {"requestId", kRequest},
                                                 {"roomId", kCall}, {"sessionId", session(1)},
                                                 {"relayAvailable", false}})});
    for (int i = 2; i <= 10; ++i) ASSERT_EQ(sentence(voice(a, prepare(session(1)))), "ok") << i;
    clock_.advance(9999ms);
    EXPECT_EQ(sentence(voice(a, prepare(session(1)))), "Too many voice preparation requests");
    clock_.advance(1ms);  // exactly 10000 ms after the start: a new window
    EXPECT_EQ(sentence(voice(a, prepare(session(1)))), "ok");

    // A start later than now (the wall clock stepped back) lies inside the window.
    for (int i = 2; i <= 10; ++i) ASSERT_EQ(sentence(voice(a, prepare(session(1)))), "ok") << i;
    // Now is kNow − 60000 while the window began at kNow + 10000, an age of −70000 ms, so the ten
    // prepares already made still count.
    clock_.set_unix_millis(kNow - 60000);
    EXPECT_EQ(sentence(voice(a, prepare(session(1)))), "Too many voice preparation requests");

    // Leaving removes the prepare window, so counting starts again.
    run([&]() -> boost::asio::awaitable<void> {
        auto lock = co_await app_.state->lock();
        leave_call(voice_scope(*lock), a.id);
    });
    a.drain();
    EXPECT_EQ(sentence(voice(a, prepare(session(1)))), "ok");

    IceSettings relay;
    relay.relay = TurnRelaySettings{Json::array({"turn:relay.example"}), 3600, std::string(32, 's')};
    use_settings(relay);
    Connection b = connect("bm_b");
    ASSERT_EQ(sentence(voice(b, prepare(session(2)))), "ok");
    EXPECT_EQ(b.last("voicePrepared")["relayAvailable"], true);
}

// A member holds one place. A second join on the same connection with another session or another
// room is refused, and another connection of the same member gets its own sentence. Repeating the
// exact join keeps one participant but sends voiceState and voicePresence again.
TEST_F(VoiceTest, OneCallPerMemberAndSixPerCall) {
    Connection a = connect("bm_a"), a2 = connect("bm_a");
    ASSERT_EQ(sentence(voice(a, join(session(1)))), "ok");
    EXPECT_EQ(sentence(voice(a, join(session(2)))), "Leave your current call first");
    EXPECT_EQ(sentence(voice(a, join(session(1), kHiddenCall))), "Leave your current call first");
    EXPECT_EQ(sentence(voice(a2, join(session(3), kHiddenCall))), "You are already in a call on another connection");

    // The same join again only broadcasts again.
    a.drain();
    ASSERT_EQ(sentence(voice(a, join(session(1)))), "ok");
    EXPECT_EQ(a.types(), (std::vector<std::string>{"voiceState", "voicePresence"}));
    EXPECT_EQ(state().voice_registry.participants.size(), 1u);

    // Six places, some not yet granted, fill the room.
    std::vector<Connection> others;
    for (const char* m : {"bm_b", "bm_c", "bm_d", "bm_e", "bm_f"}) others.push_back(connect(m));
    // Even indexes are granted and odd ones are not, yet both kinds take one of the six places. So
    // g finds the call full but the hidden call open.
    for (std::size_t i = 0; i < others.size(); ++i) place(others[i], session(int(i) + 2), i % 2 == 0);
    Connection g = connect("bm_g");
    EXPECT_EQ(sentence(voice(g, join(session(9)))), "This preview supports up to six people per call");
    EXPECT_EQ(sentence(voice(g, join(session(9), kHiddenCall))), "ok");
}

// A leave naming another session is answered ok but changes nothing and sends nothing. Only the
// matching session removes the place, after which a and b, the leaver included, each get
// voicePresence and no voiceState.
TEST_F(VoiceTest, LeaveNeedsTheMatchingSession) {
    Connection a = connect("bm_a"), b = connect("bm_b");
    ASSERT_EQ(sentence(voice(a, join(session(1)))), "ok");
    a.drain();
    b.drain();
    ASSERT_EQ(sentence(voice(a, leave(session(2)))), "ok");
    EXPECT_TRUE(a.drain().empty());
    EXPECT_EQ(state().voice_registry.participants.size(), 1u);

    ASSERT_EQ(sentence(voice(a, leave(session(1)))), "ok");
    EXPECT_TRUE(state().voice_registry.participants.empty());
    EXPECT_EQ(b.types(), std::vector<std::string>{"voicePresence"});
    EXPECT_EQ(a.types(), std::vector<std::string>{"voicePresence"});
}

// All three share one session id, so delivery must use targetId as well as targetSessionId. The
// forwarded copy keeps every field, adds senderId and is not echoed to the sender.
TEST_F(VoiceTest, SignalReachesTheNamedPeerOnly) {
    Connection a = connect("bm_a"), b = connect("bm_b"), c = connect("bm_c");
    for (auto* conn : {&a, &b, &c}) place(*conn, session(1), true);  // the same session id for all three
    ASSERT_EQ(sentence(voice(a, signal_to(a, b, session(1), session(1)))), "ok");
    EXPECT_TRUE(a.drain().empty());
    EXPECT_TRUE(c.drain().empty());
    EXPECT_EQ(b.drain(), std::vector<Json>{(Json{{"type", "voiceSignal"}, {"roomId", kCall},
                                                 {"sessionId", session(1)}, {"targetId", "bm_b"},
                                                 {"targetSessionId", session(1)}, {"payload", "offer"},
                                                 {"publicKey", "pk-bm_a"}, {"signature", kSignature},
                                                 {"senderId", "bm_a"}})});
}

// Each row changes one field of a valid signal from a to b, or sends from another place, and
// expects one sentence. The sender needs its own public key, a non-empty string payload of up to
// 60000 characters, a padded standard-alphabet signature decoding to 64 bytes, and a granted place
// under the named session. The target needs a granted place under the named session, other than
// the sender's.
TEST_F(VoiceTest, SignalRefusals) {
    Connection a = connect("bm_a"), b = connect("bm_b"), waiting = connect("bm_c"), outsider = connect("bm_d");
    place(a, session(1), true);
    place(b, session(2), true);
    place(waiting, session(3), false);
    const Json ok = signal_to(a, b, session(1), session(2));
    // Copies the valid message and replaces one key, so each row differs from ok in that key
    // alone.
    auto with = [&](const char* key, Json value) {
        Json m = ok;
        m[key] = std::move(value);
        return m;
    };
    // Dropping the last two characters removes the == padding from the 88-character text.
    const std::string unpadded = kSignature.substr(0, 86);
    std::string url_safe = kSignature;
    // 45 is the code of '-', a URL-safe symbol that the standard alphabet refuses, hence the row's
    // message naming symbol 45 at offset 3.
    url_safe[3] = '-';
    struct Case {
        Connection* from;
        Json message;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {&a, with("publicKey", "pk-other"), "Voice identity mismatch"},
        {&a, with("publicKey", nullptr), "Voice identity mismatch"},
        {&a, with("payload", ""), "Invalid voice payload"},
        {&a, with("payload", 5), "Invalid voice payload"},
        {&a, with("payload", std::string(60001, 'p')), "Invalid voice payload"},
        {&a, with("signature", unpadded), "Invalid padding"},
        {&a, with("signature", url_safe), "Invalid symbol 45, offset 3."},
        {&a, with("signature", base64_encode(std::string(63, 'x'))), "Invalid voice signature"},
        {&a, with("signature", base64_encode(std::string(65, 'x'))), "Invalid voice signature"},
        {&a, with("targetSessionId", "nope"), "invalid length: found 4"},
        {&a, with("sessionId", session(4)), "Join this call before signaling"},
        {&waiting, signal_to(waiting, b, session(3), session(2)), "Join this call before signaling"},
        {&outsider, signal_to(outsider, b, session(5), session(2)), "Join this call before signaling"},
        {&a, signal_to(a, waiting, session(1), session(3)), "Call participant has left"},
        {&a, signal_to(a, a, session(1), session(1)), "Call participant has left"},
        {&a, signal_to(a, b, session(1), session(9)), "Call participant has left"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sentence(voice(*c.from, c.message)), c.sentence) << c.message.dump().substr(0, 300);
    }
    // None of the refused signals may have reached b.
    EXPECT_TRUE(b.drain().empty());
    // 60000 characters is accepted, one below the refused 60001.
    ASSERT_EQ(sentence(voice(a, with("payload", std::string(60000, 'p')))), "ok");
    EXPECT_EQ(b.last("voiceSignal")["payload"].get<std::string>().size(), 60000u);
}

// Thirty signals fit in one window. Unlike the prepare window, this one still holds at exactly
// 10000 ms and opens a new window only at 10001 ms, which counts the accepted signal as 1.
TEST_F(VoiceTest, SignalWindowKeepsItsLastMillisecond) {
    Connection a = connect("bm_a"), b = connect("bm_b");
    place(a, session(1), true);
    place(b, session(2), true);
    const Json signal = signal_to(a, b, session(1), session(2));
    for (int i = 1; i <= 30; ++i) ASSERT_EQ(sentence(voice(a, signal)), "ok") << i;
    EXPECT_EQ(sentence(voice(a, signal)), "Too many call signals");
    clock_.advance(10000ms);  // exactly the window length: still the old window
    EXPECT_EQ(sentence(voice(a, signal)), "Too many call signals");
    clock_.advance(1ms);
    EXPECT_EQ(sentence(voice(a, signal)), "ok");
    EXPECT_EQ(state().voice_registry.participants.at(a.id).signal_window.count, 1u);
    // kNow + 10001 is the two advances, 10000 + 1 ms, so the new window starts at the signal that
    // opened it.
    EXPECT_EQ(state().voice_registry.participants.at(a.id).signal_window.start, kNow + 10001);
}

// One sweep ends every place that may no longer stand: relay access expiring at or before now, a
// member who lost connect, and a connection that is gone. Ended members get voiceEnded with a
// fixed reason. The survivor gets voiceState listing only itself, along with its iceExpiresAt.
TEST_F(VoiceTest, SweepEndsCallPlacesThatMayNoLongerExist) {
    Connection a = connect("bm_a"), b = connect("bm_b"), c = connect("bm_c"), d = connect("bm_d");
    place(a, session(1), true, kCall, kNow);       // relay access runs out now
    place(b, session(2), true, kCall, kNow + 1);   // still valid
    place(c, session(3), true);                    // loses "connect" below
    place(d, session(4), true);                    // its connection goes away
    disconnect(d);
    // A member overwrite on the first call room denies connect to bm_c only.
    document()["rooms"][1]["overwrites"] = Json::array(
        {Json{{"type", "member"}, {"targetId", "bm_c"}, {"allow", Json::array()}, {"deny", {"connect"}}}});

    run([&]() -> boost::asio::awaitable<void> {
        auto lock = co_await app_.state->lock();
        expire_relay_access(voice_scope(*lock));
    });
    const Json ended{{"type", "voiceEnded"}, {"sessionId", session(1)},
                     {"reason", "Your access to this call ended. Rejoin if relay access expired."}};
    std::vector<Json> to_a = a.drain();
    ASSERT_FALSE(to_a.empty());
    EXPECT_EQ(to_a.front(), ended);
    EXPECT_EQ(c.drain().front()["type"], "voiceEnded");
    const Json state_b = b.last("voiceState");
    EXPECT_EQ(state_b["participants"], Json::array({Json{{"userId", "bm_b"}, {"sessionId", session(2)}}}));
    EXPECT_EQ(state_b["iceExpiresAt"], kNow + 1);
    // Only b's place survives. a's access ran out at exactly kNow, the current time, so expiry
    // equal to now ends the place.
    EXPECT_EQ(state().voice_registry.participants.size(), 1u);

    // Nothing to sweep: nothing is sent, not even a broadcast.
    run([&]() -> boost::asio::awaitable<void> {
        auto lock = co_await app_.state->lock();
        expire_relay_access(voice_scope(*lock));
    });
    EXPECT_TRUE(b.drain().empty());
}

// Removing the room ends a's place, and an access list approving only bm_a ends b's place even
// though its room remains.
TEST_F(VoiceTest, DeletedRoomOrLostApprovalEndsTheCall) {
    Connection a = connect("bm_a"), b = connect("bm_b");
    place(a, session(1), true);
    place(b, session(2), true, kHiddenCall);
    document()["rooms"].erase(1);  // the first call room is gone
    document()["access"] = Json{{"passwordHash", "$argon2id$x"}, {"approved", Json{{"bm_a", true}}}};
    run([&]() -> boost::asio::awaitable<void> {
        auto lock = co_await app_.state->lock();
        expire_relay_access(voice_scope(*lock));
    });
    EXPECT_EQ(a.drain().front()["type"], "voiceEnded");
    EXPECT_EQ(b.drain().front()["type"], "voiceEnded");
    EXPECT_TRUE(state().voice_registry.participants.empty());
}

// Presence counts a place only when it is granted and unexpired, so kCall shows no one although a
// and b hold places there. voiceState still goes to a, whose expired place has not been swept, but
// not to the ungranted b. eve's presence lacks the hidden call, so each receiver's room list
// follows its own permissions.
TEST_F(VoiceTest, PresenceListsOnlyGrantedUnexpiredPlaces) {
    Connection a = connect("bm_a"), b = connect("bm_b"), c = connect("bm_c"), eve = connect("bm_eve");
    place(a, session(1), true, kCall, kNow - 1);  // expired, not yet swept
    place(b, session(2), false);                  // not yet granted
    place(c, session(3), true, kHiddenCall);
    run([&]() -> boost::asio::awaitable<void> {
        auto lock = co_await app_.state->lock();
        broadcast_voice_state(voice_scope(*lock));
    });
    EXPECT_EQ(a.last("voiceState")["participants"], Json::array({Json{{"userId", "bm_a"}, {"sessionId", session(1)}}}));
    const std::vector<Json> to_b = b.drain();
    ASSERT_EQ(to_b.size(), 1u);  // no voiceState for a place not yet granted
    EXPECT_EQ(to_b[0]["rooms"], (Json::array({Json{{"roomId", kCall}, {"userIds", Json::array()}},
                                              Json{{"roomId", kHiddenCall}, {"userIds", Json::array({"bm_c"})}}})));
    EXPECT_EQ(eve.last("voicePresence")["rooms"],
              Json::array({Json{{"roomId", kCall}, {"userIds", Json::array()}}}));

    // Without access, no presence at all.
    document()["access"] = Json{{"passwordHash", "$argon2id$x"}, {"approved", Json::object()}};
    run([&]() -> boost::asio::awaitable<void> {
        auto lock = co_await app_.state->lock();
        broadcast_voice_state(voice_scope(*lock));
    });
    EXPECT_TRUE(eve.drain().empty());
}

// With no place, leave_call still drops the prepare window but sends nothing to anyone.
TEST_F(VoiceTest, LeaveWithoutPlaceSendsNothing) {
    Connection a = connect("bm_a"), b = connect("bm_b");
    ASSERT_EQ(sentence(voice(a, prepare(session(1)))), "ok");
    a.drain();
    run([&]() -> boost::asio::awaitable<void> {
        auto lock = co_await app_.state->lock();
        leave_call(voice_scope(*lock), a.id);
    });
    EXPECT_TRUE(a.drain().empty());
    EXPECT_TRUE(b.drain().empty());
    EXPECT_FALSE(state().voice_registry.prepare_windows.contains(a.id));
}

// The relay-access task against places that changed while it waited.
TEST_F(VoiceTest, StaleRelayResultsAreDropped) {
    IceSettings settings;
    settings.relay = TurnRelaySettings{Json::array({"turn:relay.example"}), 3600, std::string(32, 's')};
    use_settings(settings);
    Connection a = connect("bm_a");
    // Each call runs one relay_access_task for connection a and session sid to completion before
    // returning, so the checks after it see the finished result.
    auto task = [&](const std::string& sid) {
        run([&]() -> boost::asio::awaitable<void> {
            // Named arguments: temporaries inside a co_await expression are destroyed twice by this compiler.
            AppState app = clone_app_state(app_);
            std::string member = "bm_a", sid_copy = sid;
            Json request(kRequest);
            auto issuer = std::make_shared<IceIssuer>(IceIssuer::Options{}, nullptr, clock_);
            co_await relay_access_task(std::move(app), std::move(member), std::move(sid_copy), std::move(request),
                                       a.id, std::move(issuer));
        });
    };

    task(session(1));  // left before the answer: nothing
    EXPECT_TRUE(a.drain().empty());

    place(a, session(2), false);  // left and joined again with a new session
    task(session(1));
    // A result for the old session leaves the new place ungranted.
    EXPECT_FALSE(state().voice_registry.participants.at(a.id).granted);
    EXPECT_TRUE(a.drain().empty());

    task(session(2));
    // The matching session is granted and answered with voiceState, whose only ICE server entry
    // carries the relay URLs.
    EXPECT_TRUE(state().voice_registry.participants.at(a.id).granted);
    const Json granted = a.last("voiceState");
    ASSERT_EQ(granted["iceServers"].size(), 1u);
    EXPECT_EQ(granted["iceServers"][0]["urls"], settings.relay->urls);
    EXPECT_FALSE(granted.contains("iceExpiresAt"));

    task(session(2));  // already granted: nothing more
    EXPECT_TRUE(a.drain().empty());
}

// Joins through the TURN key service, stood in for by a local server that always refuses.
class ServiceJoins : public VoiceTest {
protected:
    // The service settings send relay access through an issuer whose base URL is the stub's, so
    // every join's issuance reaches the stub and fails.
    void SetUp() override {
        VoiceTest::SetUp();
        IceSettings settings;
        settings.service = TurnServiceSettings{"key", std::string(40, 't'), 600, RelayTransport::all};
        use_settings(settings);
        use_issuer(std::make_shared<IceIssuer>(IceIssuer::Options{stub_.base_url(), 5000ms}, &http_, clock_));
    }
    // Members are built with the fixture, before SetUp runs, so stub_ exists when SetUp reads its
    // base_url.
    test::StubHttpServer stub_{[](const test::SeenRequest&) {
        test::StubReply r;
        r.status = 503;
        r.reason = "Unavailable";
        return r;
    }};
    OutboundHttp http_{1};
};

// A failed issuance answers with an error carrying the request id, leaves no place and shows
// nothing to others. Even so, each one counts against the member's relay window of 10 per 60000
// ms. Refused joins neither count nor reach the stub: ten failures plus the one join after the
// window resets make 11 requests.
TEST_F(ServiceJoins, FailedIssuanceRemovesThePlaceAndCountsTheJoin) {
    Connection a = connect("bm_a"), b = connect("bm_b");
    for (int i = 1; i <= 10; ++i) {
        ASSERT_EQ(sentence(voice(a, join(session(i)))), "ok") << i;
        const std::vector<Json> got = a.drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], (Json{{"type", "error"}, {"requestId", kRequest}, {"error", RELAY_FAILURE_SENTENCE}}));
        EXPECT_TRUE(state().voice_registry.participants.empty());
    }
    EXPECT_TRUE(b.drain().empty());  // never visible to others
    clock_.advance(59999ms);
    EXPECT_EQ(sentence(voice(a, join(session(1)))), "Too many relay access requests");
    EXPECT_EQ(sentence(voice(a, join(session(1)))), "Too many relay access requests");
    // Still 10 after two refusals, so a refusal does not add to the count.
    EXPECT_EQ(state().voice_registry.relay_grants.at("bm_a").count, 10u);
    clock_.advance(1ms);
    ASSERT_EQ(sentence(voice(a, join(session(1)))), "ok");
    // At exactly 60000 ms the old window is replaced, and this join is counted as 1.
    EXPECT_EQ(state().voice_registry.relay_grants.at("bm_a").count, 1u);
    EXPECT_EQ(stub_.requests().size(), 11u);
}

// 4096 entries, all still inside their windows, fill the table. A new member's join is refused as
// busy until one entry is removed.
TEST_F(ServiceJoins, GrantTableHasABound) {
    Connection a = connect("bm_a");
    auto& grants = state().voice_registry.relay_grants;
    // Each entry began 59999 ms before kNow, one ms short of expiring.
    for (int i = 0; i < 4096; ++i) grants["bm_other" + std::to_string(i)] = VoiceRateWindow{kNow - 59999, 1};
    EXPECT_EQ(sentence(voice(a, join(session(1)))), "Voice relay access is temporarily busy");
    grants.erase("bm_other0");
    EXPECT_EQ(sentence(voice(a, join(session(1)))), "ok");

    // Old windows are pruned by the next join of anybody.
    clock_.advance(1ms);
    EXPECT_EQ(sentence(voice(a, join(session(2)))), "ok");
    // After 1 ms the 4095 other entries reach 60000 ms and are pruned; only bm_a's window, begun
    // at kNow, remains.
    EXPECT_EQ(state().voice_registry.relay_grants.size(), 1u);
}

// window_age is the first argument minus the second, saturating at the int64 bounds instead of
// overflowing.
TEST(VoiceWindows, AgeSaturates) {
    EXPECT_EQ(window_age(5, 3), 2);
    EXPECT_EQ(window_age(3, 5), -2);
    EXPECT_EQ(window_age(INT64_MAX, -5), INT64_MAX);
    EXPECT_EQ(window_age(INT64_MIN, 5), INT64_MIN);
}

// decode_signature takes only standard padded base64. Padding may appear only at the end, and the
// last symbol before padding must leave no stray bits. Errors give the ASCII code and the
// zero-based offset of the bad character.
TEST(SignatureText, DecoderDescriptions) {
    struct Case {
        std::string text;
        std::string expected;  // "" for success
    };
    // A length one over a multiple of four is an invalid length, while two or three over is
    // invalid padding. For QR==, Q is 16 and R is 17; a single output byte drops the second
    // symbol's low four bits, which must be zero, but 17 has one set, so R is refused as the last
    // symbol.
    const std::vector<Case> cases = {
        {"", ""},
        {"QUJD", ""},
        {"QUI=", ""},
        {"QQ==", ""},
        {"QUI", "Invalid padding"},
        {"QQ", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"QUJDR", "Invalid input length: 5"},
        {"Q===", "Invalid symbol 61, offset 1."},
        {"====", "Invalid symbol 61, offset 0."},
        {"QQ=A", "Invalid symbol 61, offset 2."},
        {"QU=DQUJD", "Invalid symbol 61, offset 2."},
        {"QU*D", "Invalid symbol 42, offset 2."},
        {"QUJD QUJD", "Invalid symbol 32, offset 4."},
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"QUJ=", "Invalid last symbol 74, offset 2."},
        {"QUJD_w==", "Invalid symbol 95, offset 4."},
    };
    for (const auto& c : cases) {
        auto decoded = voice_internal::decode_signature(c.text);
        if (c.expected.empty()) {
            ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().message;
            // Wherever the strict decoder succeeds, its output must match the general decoder's
            // byte for byte.
            auto reference = base64_decode(c.text);
            ASSERT_TRUE(reference.ok());
            EXPECT_EQ(*decoded, *reference) << c.text;
        } else {
            ASSERT_FALSE(decoded.ok()) << c.text;
            EXPECT_EQ(decoded.error().message, c.expected) << c.text;
        }
    }
    // The shared test signature decodes to the 64 bytes the signal check requires.
    auto sig = voice_internal::decode_signature(kSignature);
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(sig->size(), 64u);
}

}  // namespace
}  // namespace bm::voice_test
