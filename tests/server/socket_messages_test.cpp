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

constexpr std::uint64_t kNowSeconds = 1'700'000'000;
constexpr const char* kCommunity = "9d2b7c1e-5f4a-4b3c-8d2e-1f0a9b8c7d6e";
constexpr const char* kIssuer = "http://127.0.0.1:8787";
constexpr const char* kEveryone = "00000000-0000-4000-8000-000000000000";
constexpr const char* kGeneral = "a1111111-1111-4111-8111-111111111111";
constexpr const char* kEvent = "e0000000-0000-4000-8000-000000000001";
constexpr const char* kRequest = "f0000000-0000-4000-8000-0000000000aa";

class CountingIds : public IdSource {
public:
    std::string new_id() override { return "00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(++n_ % 10); }

private:
    int n_ = 0;
};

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
        signer_ = std::make_unique<TokenSigner>(std::move(*TokenSigner::generate()));
        alice_ = new_member_identity();
        clock_.set_unix_millis(kNowSeconds * 1000);
        config_ = Json{{"id", kCommunity}, {"issuer", kIssuer}, {"publicJwk", signer_->public_jwk()}};
        dir_ = fs::temp_directory_path() / ("socket_messages_" + new_uuid_v4());
        fs::create_directories(dir_);

        CommunityStore store;
        store.path = dir_ / "community.enc";
        store.storage_key = Bytes(32, 0x42);
        store.clock = &clock_;
        store.ids = &ids_;
        store.document = Json{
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
        app_ = build_app_state(IceSettings{}, config_, dir_, std::move(store), unowned_clock(clock_));
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    ServerState& state() { return *state_ptr(); }
    ServerState* state_ptr() {
        // Tests run single-threaded with nobody holding the lock: reach the value directly.
        ServerState* out = nullptr;
        run([&]() -> boost::asio::awaitable<void> {
            auto lock = co_await app_.state->lock();
            out = &*lock;
        });
        return out;
    }

    Json alice_profile() const {
        return Json{{"id", alice_.member_id}, {"name", "Alice"}, {"publicKey", alice_.public_key},
                    {"availability", "online"}, {"statusText", ""}, {"statusExpiresAt", nullptr}};
    }

    Connection connect(Json identity, bool v2 = true) {
        auto [sender, receiver] = make_outbound_queue();
        Connection c{SocketSession{new_connection_id(), identity, kNowSeconds + 600, v2}, std::move(receiver),
                     new_closed_flag()};
        state().live_connections.emplace(c.session.id, ConnectionEntry{identity, sender, c.closed, v2});
        return c;
    }
    Connection connect_member(const std::string& id) { return connect(Json{{"id", id}, {"name", id}}); }

    Status handle(Connection& c, const Json& message) {
        Status out = Failure("not run");
        run([&]() -> boost::asio::awaitable<void> {
            out = co_await handle_socket_message(app_, c.session, message, clock_);
        });
        return out;
    }

    template <class F>
    void run(F body) {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, body, boost::asio::detached);
        io.run();
    }

    std::string session_token(const MemberIdentity& member, std::uint64_t lifetime) {
        return signer_->sign(member_session_claims(kCommunity, kIssuer, member, "Alice B.", kNowSeconds, lifetime));
    }

    std::string sentence(const Status& s) { return s.ok() ? "ok" : s.error().message; }

    std::unique_ptr<TokenSigner> signer_;
    MemberIdentity alice_;
    ManualClock clock_;
    CountingIds ids_;
    Json config_;
    fs::path dir_;
    AppState app_;
};

TEST_F(SocketMessages, EnvelopeReachesEveryConnectionThatMaySeeTheRoom) {
    Connection alice1 = connect(alice_profile());
    Connection alice2 = connect(alice_profile());
    Connection bob = connect_member("bm_bob");
    Connection eve = connect_member("bm_eve");

    const Json init{{"type", "envelope"}, {"id", kEvent}, {"roomId", kGeneral}, {"kind", "init"},
                    {"data", "QUJD"}, {"requestId", kRequest}};
    ASSERT_EQ(sentence(handle(alice1, init)), "ok");

    const auto sent = alice1.drain();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["type"], "envelope");
    EXPECT_EQ(sent[0]["event"]["id"], kEvent);
    EXPECT_EQ(sent[0]["event"]["sequence"], 1);
    // The sender's own copy precedes its success reply.
    EXPECT_EQ(sent[1], (Json{{"type", "success"}, {"action", "envelope"}, {"requestId", kRequest},
                             {"eventId", kEvent}}));
    EXPECT_EQ(alice2.types(), std::vector<std::string>{"envelope"});
    EXPECT_EQ(bob.types(), std::vector<std::string>{"envelope"});
    EXPECT_TRUE(eve.drain().empty());

    // The same envelope again is accepted again: fanned out a second time, success repeats the id.
    ASSERT_EQ(sentence(handle(alice1, init)), "ok");
    EXPECT_EQ(alice1.types(), (std::vector<std::string>{"envelope", "success"}));
    EXPECT_EQ(bob.types(), std::vector<std::string>{"envelope"});
}

TEST_F(SocketMessages, UnapprovedMembersGetNoEventsWhenAPasswordIsSet) {
    state().store.document["access"] = Json{{"passwordHash", "$argon2id$x"}, {"approved", Json{{alice_.member_id, true}}}};
    Connection alice = connect(alice_profile());
    Connection bob = connect_member("bm_bob");
    ASSERT_EQ(sentence(handle(alice, Json{{"type", "envelope"}, {"id", kEvent}, {"roomId", kGeneral},
                                           {"kind", "init"}, {"data", "QUJD"}})),
              "ok");
    EXPECT_TRUE(bob.drain().empty());
    EXPECT_EQ(sentence(handle(bob, Json{{"type", "history"}, {"roomId", kGeneral}})), "Server password required");
}

TEST_F(SocketMessages, OtherCommandsBroadcastSnapshotsThenReplySuccess) {
    Connection owner = connect_member("bm_owner");
    Connection bob = connect_member("bm_bob");
    const Json rename{{"type", "updateServer"}, {"name", "Renamed"}, {"requestId", "{F0000000-0000-4000-8000-0000000000AA}"}};
    ASSERT_EQ(sentence(handle(owner, rename)), "ok");
    const auto got = owner.drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["type"], "snapshot");
    EXPECT_EQ(got[0]["snapshot"]["name"], "Renamed");
    // Every snapshot broadcast ends with the voice presence.
    EXPECT_EQ(got[1]["type"], "voicePresence");
    // The success reply copies the requestId as sent.
    EXPECT_EQ(got[2], (Json{{"type", "success"}, {"action", "updateServer"},
                            {"requestId", "{F0000000-0000-4000-8000-0000000000AA}"}}));
    EXPECT_EQ(bob.types(), (std::vector<std::string>{"snapshot", "voicePresence"}));
    EXPECT_EQ(state().store.document["name"], "Renamed");
}

TEST_F(SocketMessages, FailuresComeBackUnchangedAndSendNothing) {
    Connection bob = connect_member("bm_bob");
    Connection stranger = connect_member("bm_stranger");
    struct Case { Connection* from; Json message; const char* sentence; };
    const Case cases[] = {
        {&bob, Json{{"type", "updateServer"}, {"name", "x"}}, "Only the owner can change server settings"},
        {&bob, Json{{"requestId", kRequest}}, "Unsupported command"},
        {&bob, Json::array({1, 2}), "Unsupported command"},
        {&bob, Json{{"type", 7}}, "Unsupported command"},
        {&stranger, Json{{"type", "history"}, {"roomId", kGeneral}}, "Community membership required"},
        {&stranger, Json{{"type", "reauthenticate"}, {"token", "x"}}, "Community membership required"},
        {&bob, Json{{"type", "history"}, {"roomId", kGeneral}, {"after", "1"}}, "Invalid sequence"},
    };
    const Json before = state().store.document;
    for (const auto& c : cases) {
        EXPECT_EQ(sentence(handle(*c.from, c.message)), c.sentence) << c.message.dump();
    }
    EXPECT_TRUE(bob.drain().empty());
    EXPECT_TRUE(stranger.drain().empty());
    EXPECT_EQ(state().store.document, before);
}

TEST_F(SocketMessages, HistoryAnswersTheSenderAlone) {
    Connection alice = connect(alice_profile());
    Connection bob = connect_member("bm_bob");
    ASSERT_EQ(sentence(handle(alice, Json{{"type", "envelope"}, {"id", kEvent}, {"roomId", kGeneral},
                                           {"kind", "init"}, {"data", "QUJD"}})),
              "ok");
    alice.drain();
    bob.drain();
    ASSERT_EQ(sentence(handle(bob, Json{{"type", "history"}, {"roomId", kGeneral}})), "ok");
    const auto got = bob.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["type"], "history");
    EXPECT_EQ(got[0]["events"].size(), 1u);
    EXPECT_EQ(got[0]["more"], false);
    EXPECT_TRUE(alice.drain().empty());
}

TEST_F(SocketMessages, OwnershipOfferReachesEveryConnectionOfTheTrimmedMember) {
    Connection owner = connect(Json{{"id", "bm_owner"}, {"name", "The Owner"}});
    Connection bob1 = connect_member("bm_bob");
    Connection bob2 = connect_member("bm_bob");
    Connection eve = connect_member("bm_eve");
    ASSERT_EQ(sentence(handle(owner, Json{{"type", "offerOwnership"}, {"userId", "  bm_bob "}})), "ok");
    EXPECT_EQ(state().store.document["transfer"]["to"], "bm_bob");
    for (Connection* bob : {&bob1, &bob2}) {
        const auto got = bob->drain();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0]["type"], "snapshot");
        EXPECT_EQ(got[1]["type"], "voicePresence");
        EXPECT_EQ(got[2], (Json{{"type", "ownershipOffer"}, {"from", "The Owner"}}));
    }
    EXPECT_EQ(eve.types(), (std::vector<std::string>{"snapshot", "voicePresence"}));
    EXPECT_EQ(owner.types(), (std::vector<std::string>{"snapshot", "voicePresence", "success"}));
}

TEST_F(SocketMessages, ReauthenticateRenewsAccessForTheSameIdentity) {
    Connection alice = connect(alice_profile());
    Connection bob = connect_member("bm_bob");
    alice.session.access_expiry = kNowSeconds + 600;

    // Same expiry: accepted; a later one moves the end of access.
    ASSERT_EQ(sentence(handle(alice, Json{{"type", "reauthenticate"}, {"token", session_token(alice_, 600)}})), "ok");
    ASSERT_EQ(sentence(handle(alice, Json{{"type", "reauthenticate"}, {"token", session_token(alice_, 900)}})), "ok");
    EXPECT_EQ(alice.session.access_expiry, kNowSeconds + 900);
    EXPECT_EQ(alice.session.identity["name"], "Alice B.");
    EXPECT_EQ(state().live_connections.at(alice.session.id).identity["name"], "Alice B.");
    const Json& record = state().store.document["members"][1];
    EXPECT_EQ(record["name"], "Alice B.");
    EXPECT_EQ(record["roleIds"], Json::array({"r-1"}));

    // The second snapshot replaced the first, still unsent, in its place.
    const auto got = alice.drain();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0]["type"], "reauthenticated");
    EXPECT_EQ(got[1]["type"], "snapshot");
    EXPECT_EQ(got[2]["type"], "voicePresence");
    EXPECT_EQ(got[3], (Json{{"type", "reauthenticated"}, {"expiresAt", (kNowSeconds + 900) * 1000}}));
    EXPECT_EQ(got[4]["type"], "voicePresence");
    EXPECT_EQ(bob.types(), (std::vector<std::string>{"snapshot", "voicePresence", "voicePresence"}));
}

TEST_F(SocketMessages, ReauthenticateRefusesAnotherIdentityOrShorterAccess) {
    Connection alice = connect(alice_profile());
    alice.session.access_expiry = kNowSeconds + 600;
    const MemberIdentity mallory = new_member_identity();
    // Another member id is refused; so is the same id with the session's key swapped (a stale identity).
    Connection swapped = connect(Json{{"id", alice_.member_id}, {"name", "Alice"}, {"publicKey", "other"}});
    swapped.session.access_expiry = kNowSeconds + 10;

    struct Case { Connection* c; std::string token; std::string sentence; };
    const Case cases[] = {
        {&alice, session_token(mallory, 900), "Cannot change identity or shorten access"},
        {&alice, session_token(alice_, 599), "Cannot change identity or shorten access"},
        {&swapped, session_token(alice_, 900), "Cannot change identity or shorten access"},
        {&alice, "not.a.token", "Base64 error: Invalid symbol 46, offset 3."},
    };
    const Json before = state().store.document;
    for (const auto& c : cases) {
        const Status s = handle(*c.c, Json{{"type", "reauthenticate"}, {"token", c.token}});
        if (std::string(c.sentence).starts_with("Base64")) {
            EXPECT_FALSE(s.ok());  // the token verifier's own sentence, whatever it is
        } else {
            EXPECT_EQ(sentence(s), c.sentence);
        }
    }
    EXPECT_EQ(alice.session.access_expiry, kNowSeconds + 600);
    EXPECT_EQ(state().store.document, before);
    EXPECT_TRUE(alice.drain().empty());
}

// Through the commit queue, the renewal meets the gate and membership again as it is committed: what changed
// after the first check (while the token was verified) refuses it and changes nothing.
TEST_F(SocketMessages, QueuedReauthenticateRereadsTheGateAndMembership) {
    struct Case {
        const char* label;
        std::function<void(Json& document)> between;
        const char* sentence;
    };
    const Case cases[] = {
        {"member left",
         [](Json& d) {
             Json kept = Json::array();
             for (const Json& m : d["members"])
                 if (m["name"] != "Alice") kept.push_back(m);
             d["members"] = kept;
         },
         "Community membership required"},
        {"password set", [](Json& d) { d["access"]["passwordHash"] = "$argon2id$x"; }, "Server password required"},
        {"nothing changed", [](Json&) {}, "ok"},
    };
    const Json original = state().store.document;
    for (const Case& c : cases) {
        state().store.document = original;
        state().live_connections.clear();
        Connection alice = connect(alice_profile());
        alice.session.access_expiry = kNowSeconds + 600;
        const Json message{{"type", "reauthenticate"}, {"token", session_token(alice_, 900)}};

        boost::asio::io_context io;
        Status handled = Failure("not run");
        // The renewal queues for its first check while the lock is held, the change right behind it.
        test::run_with_change_between<ServerState>(
            io, *app_.state,
            [&]() -> boost::asio::awaitable<void> {
                handled = co_await handle_socket_message(app_, alice.session, message, clock_);
            },
            [&](ServerState& s) { c.between(s.store.document); });

        EXPECT_EQ(sentence(handled), c.sentence) << c.label;
        const bool renewed = std::string(c.sentence) == "ok";
        EXPECT_EQ(alice.session.access_expiry, kNowSeconds + (renewed ? 900 : 600)) << c.label;
        EXPECT_EQ(alice.session.identity["name"], renewed ? "Alice B." : "Alice") << c.label;
        EXPECT_EQ(state().live_connections.at(alice.session.id).identity["name"], renewed ? "Alice B." : "Alice")
            << c.label;
        if (renewed) {
            const auto got = alice.drain();
            ASSERT_EQ(got.size(), 3u) << c.label;
            EXPECT_EQ(got[0], (Json{{"type", "reauthenticated"}, {"expiresAt", (kNowSeconds + 900) * 1000}}));
            EXPECT_EQ(got[1]["type"], "snapshot");
            EXPECT_EQ(got[2]["type"], "voicePresence");
        } else {
            EXPECT_TRUE(alice.drain().empty()) << c.label;
            EXPECT_EQ(state().store.document["audit"], original["audit"]) << c.label;
        }
    }
}

TEST_F(SocketMessages, CommonChecksBeforeDispatch) {
    Connection bob = connect_member("bm_bob");
    Connection legacy = connect(Json{{"id", "bm_stranger"}}, false);

    // Expired access: refused for every type, voice included, before anything else.
    bob.session.access_expiry = kNowSeconds;
    for (const char* type : {"envelope", "voiceJoin", "history", "reauthenticate"}) {
        EXPECT_EQ(sentence(handle(bob, Json{{"type", type}})), "Access expired") << type;
    }
    bob.session.access_expiry = kNowSeconds + 1;

    // Capability commands need the capability, whether or not the sender is a member.
    EXPECT_EQ(sentence(handle(legacy, Json{{"type", "createRole"}, {"name", "x"}})),
              "Update Brindlemoor to manage roles and channel permissions.");
    // With the capability the command reaches the role rules.
    EXPECT_NE(sentence(handle(bob, Json{{"type", "createRole"}, {"name", "x"}})),
              "Update Brindlemoor to manage roles and channel permissions.");
    // Voice messages go to the voice handler, past the membership and capability checks (a stranger without
    // the capability gets the voice rules' own answer).
    const std::string voice = sentence(handle(legacy, Json{{"type", "voicePrepare"}}));
    EXPECT_NE(voice, "ok");
    EXPECT_NE(voice, "Community membership required");
    EXPECT_NE(voice, "Update Brindlemoor to manage roles and channel permissions.");

    // The gate comes before the capability check.
    state().store.document["access"] = Json{{"passwordHash", "$argon2id$x"}, {"approved", Json::object()}};
    EXPECT_EQ(sentence(handle(legacy, Json{{"type", "createRole"}})), "Server password required");
    EXPECT_EQ(sentence(handle(bob, Json{{"type", "voiceJoin"}})), "Server password required");
}

// A type no command has is refused where it is parsed, never queued, so no working copy of the document is made
// for it: with the save order held by another batch it is still answered and nothing waits in the queue. The
// answer is the one the commit path gives the same message (the gate first, then the request id, then the type).
TEST_F(SocketMessages, UnknownTypesAreRefusedBeforeTheQueueWithTheCommitsAnswer) {
    Connection bob = connect_member("bm_bob");
    struct Case {
        const char* label;
        Json message;
        bool password = false;  // set, and Bob not approved
    };
    const Case cases[] = {
        {"a name no command has", Json{{"type", "volume"}, {"pad", std::string(1000, 'x')}}},
        {"no type", Json{{"text", "x"}}},
        {"a type that is not text", Json{{"type", 5}}},
        {"a command only the server builds", Json{{"type", "admitMember"}}},
        {"not an object", Json::array({1, 2})},
        {"an invalid request id", Json{{"type", "volume"}, {"requestId", "x"}}},
        {"a request id that is not text", Json{{"type", "volume"}, {"requestId", 5}}},
        {"a valid request id", Json{{"type", "volume"}, {"requestId", kRequest}}},
        {"the gate refuses first", Json{{"type", "volume"}, {"requestId", "x"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        state().store.document["access"] =
            c.password ? Json{{"passwordHash", "$argon2id$x"}, {"revision", 1}, {"approved", Json::object()}}
                       : Json{{"passwordHash", ""}, {"revision", 0}, {"approved", Json::object()}};
        std::optional<SaveOrder::Turn> turn = app_.commits->order().try_take();
        ASSERT_TRUE(turn.has_value());
        std::vector<QueuedCommit> queued;
        queued.push_back(QueuedCommit{CommitRequest{"bm_bob", client_command(c.message), CommitGate::member},
                                      [](ServerState&, const Result<CommitOutcome>&) {}});
        const std::vector<Result<CommitOutcome>> committed = commit_batch_ForTest(state(), *turn, queued);
        ASSERT_FALSE(committed.front().ok());

        std::optional<Status> handled;
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { handled = co_await handle_socket_message(app_, bob.session, c.message, clock_); },
            boost::asio::detached);
        io.run_for(std::chrono::seconds(5));  // a queued message would wait for the held order until then
        ASSERT_TRUE(handled.has_value());
        EXPECT_EQ(sentence(*handled), committed.front().error().message);
        EXPECT_TRUE(app_.commits->take_batch().empty());
        EXPECT_TRUE(bob.drain().empty());
    }
}

TEST(ErrorReply, EchoesUuidRequestIdsAndEnvelopeIds) {
    struct Case { const char* label; std::optional<Json> message; Json expected; };
    const Case cases[] = {
        {"not JSON", std::nullopt, Json{{"type", "error"}, {"error", "E"}}},
        {"not an object", Json::array({1}), Json{{"type", "error"}, {"error", "E"}}},
        {"hyphenated", Json{{"requestId", kRequest}}, Json{{"type", "error"}, {"error", "E"}, {"requestId", kRequest}}},
        {"braced upper case", Json{{"requestId", "{F0000000-0000-4000-8000-0000000000AA}"}},
         Json{{"type", "error"}, {"error", "E"}, {"requestId", "{F0000000-0000-4000-8000-0000000000AA}"}}},
        {"simple", Json{{"requestId", "f00000000000400080000000000000aa"}},
         Json{{"type", "error"}, {"error", "E"}, {"requestId", "f00000000000400080000000000000aa"}}},
        {"urn", Json{{"requestId", "urn:uuid:f0000000-0000-4000-8000-0000000000aa"}},
         Json{{"type", "error"}, {"error", "E"}, {"requestId", "urn:uuid:f0000000-0000-4000-8000-0000000000aa"}}},
        {"not a uuid", Json{{"requestId", "abc"}}, Json{{"type", "error"}, {"error", "E"}}},
        {"not text", Json{{"requestId", 5}}, Json{{"type", "error"}, {"error", "E"}}},
        {"envelope without id", Json{{"type", "envelope"}, {"requestId", "x"}},
         Json{{"type", "error"}, {"error", "E"}, {"eventId", nullptr}}},
        {"envelope with any id", Json{{"type", "envelope"}, {"id", 12}},
         Json{{"type", "error"}, {"error", "E"}, {"eventId", 12}}},
        {"other type", Json{{"type", "history"}, {"id", 12}}, Json{{"type", "error"}, {"error", "E"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_reply(c.message ? &*c.message : nullptr, "E"), c.expected) << c.label;
    }
    EXPECT_EQ(dump_compact(error_reply(nullptr, "Invalid JSON")), R"({"error":"Invalid JSON","type":"error"})");
}

}  // namespace
}  // namespace bm

namespace bm {
namespace {

constexpr const char* kSecond = "e0000000-0000-4000-8000-000000000002";
constexpr const char* kThird = "e0000000-0000-4000-8000-000000000003";

struct BatchEntry {
    std::string actor;
    Command command;
    std::function<Status(const Json&)> check = nullptr;  // a route's own condition
};

// An admission as the connection task sends it: the access gate's refusal, and its connection registered once the
// record is saved.
BatchEntry admission(const std::string& id, bool refused = false) {
    BatchEntry entry{id, admit_member_command(Json{{"id", id}, {"name", id}})};
    if (refused) entry.check = [](const Json&) -> Status { return Failure("Server password required"); };
    return entry;
}

constexpr const char* kNewcomers[] = {"bm_carol", "bm_dave", "bm_erin"};

// Each reply is a marker on the actor's connection (when it has one), so it shows where the reply falls
// among what the batch made visible; the reply also notes whether the store file already held the change.
class CommitBatches : public SocketMessages {
protected:
    std::vector<QueuedCommit> batch_of(const std::vector<BatchEntry>& entries,
                                       const std::map<std::string, ConnectionId>& connection_of) {
        std::vector<QueuedCommit> batch;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            CommitRequest request{entries[i].actor, entries[i].command, CommitGate::member};
            if (entries[i].command.type != CommandType::envelope) request.gate = CommitGate::none;
            request.check = entries[i].check;
            if (entries[i].command.type == CommandType::admitMember) {
                const std::string id = entries[i].actor;
                request.after_save = [this, id](ServerState& s) {
                    auto [sender, receiver] = make_outbound_queue();
                    Connection c{SocketSession{new_connection_id(), Json{{"id", id}, {"name", id}}, kNowSeconds + 600, true},
                                 std::move(receiver), new_closed_flag()};
                    // What a newcomer's socket sees starts here: its record must already be on disk.
                    newcomer_saved_.push_back(file_text() != file_before_);
                    s.live_connections.emplace(c.session.id, ConnectionEntry{c.session.identity, sender, c.closed, true});
                    newcomers_.emplace(id, std::move(c));
                };
            }
            auto found = connection_of.find(entries[i].actor);
            std::optional<ConnectionId> to;
            if (found != connection_of.end()) to = found->second;
            batch.push_back(QueuedCommit{std::move(request), [this, i, to](ServerState& s, const Result<CommitOutcome>& r) {
                replies_.push_back(r.ok() ? "ok" : r.error().message);
                saved_when_replied_.push_back(file_text() != file_before_);
                if (to) push_to_connection(s.live_connections, *to, Json{{"type", "reply"}, {"n", i}});
            }});
        }
        return batch;
    }

    std::string file_text() const {
        std::ifstream in(dir_ / "community.enc", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    Json on_disk() const {
        const std::string text = file_text();
        auto opened = open_store(Bytes(text.begin(), text.end()), Bytes(32, 0x42));
        EXPECT_TRUE(opened.ok());
        return opened.ok() ? *opened : Json();
    }

    static Command envelope(const char* id, const char* kind) {
        return client_command(Json{{"type", "envelope"}, {"id", id}, {"roomId", kGeneral}, {"kind", kind},
                                   {"data", "QUJD"}});
    }

    std::vector<std::string> replies_;
    std::vector<bool> saved_when_replied_;
    std::string file_before_;
    std::map<std::string, Connection> newcomers_;  // connections the batch's admissions registered
    std::vector<bool> newcomer_saved_;
};

TEST_F(CommitBatches, OrderVisibilityAfterTheSaveRepliesAndMemoryOnFailure) {
    struct Case {
        const char* label;
        std::function<std::vector<BatchEntry>(const std::string& alice)> entries;
        bool save_fails;
        std::vector<std::string> replies;
        std::vector<std::string> stored;            // event ids after the batch
        std::vector<std::string> alice_sees;        // what Alice's connection gets: event ids and "reply n"
        std::vector<std::string> bob_sees;
        bool bob_connected_after;
        std::vector<std::string> admitted = {};  // the newcomers whose records and connections the batch added
    };
    const Case cases[] = {
        {"all valid",
         [](const std::string& a) {
             return std::vector<BatchEntry>{{a, envelope(kEvent, "init")}, {a, envelope(kSecond, "message")},
                                            {a, envelope(kThird, "message")}};
         },
         false, {"ok", "ok", "ok"}, {kEvent, kSecond, kThird},
         {kEvent, kSecond, kThird, "reply 0", "reply 1", "reply 2"}, {kEvent, kSecond, kThird}, true},
        {"one refused in the middle",
         [](const std::string& a) {
             return std::vector<BatchEntry>{{a, envelope(kEvent, "init")}, {"bm_bob", envelope(kSecond, "message")},
                                            {a, envelope(kThird, "message")}};
         },
         false, {"ok", "Join the encrypted room first", "ok"}, {kEvent, kThird},
         {kEvent, kThird, "reply 0", "reply 2"}, {kEvent, kThird, "reply 1"}, true},
        {"a failed save",
         [](const std::string& a) {
             return std::vector<BatchEntry>{{a, envelope(kEvent, "init")}, {a, envelope(kSecond, "message")}};
         },
         true, {"*", "*"}, {}, {"reply 0", "reply 1"}, {}, true},
        {"a leave, a socket command and a file write",
         [](const std::string& a) {
             return std::vector<BatchEntry>{{"bm_bob", leave_command()}, {a, envelope(kEvent, "init")},
                                            {a, create_upload_command("u1", kGeneral, a, 10, 10, 1)}};
         },
         false, {"ok", "ok", "ok"}, {kEvent}, {"snapshot", "voicePresence", kEvent, "reply 1", "reply 2"}, {}, false},
        // A route's condition reads the working copy: the upload created earlier in the batch is already there.
        {"a route's condition refuses after an earlier command of the batch",
         [](const std::string& a) {
             auto no_upload = [](const Json& doc) -> Status {
                 const Json* files = find_field(doc, "files");
                 if (files != nullptr && find_field(*files, "u1") != nullptr) return Failure("Upload closed");
                 return success();
             };
             return std::vector<BatchEntry>{{a, create_upload_command("u1", kGeneral, a, 10, 10, 1)},
                                            {a, envelope(kEvent, "init"), no_upload},
                                            {a, envelope(kThird, "init")}};
         },
         false, {"ok", "Upload closed", "ok"}, {kThird}, {"reply 0", "reply 1", kThird, "reply 2"}, {kThird}, true},
        // Admissions share the batch: one snapshot of the final document after all are registered, then the
        // envelope that followed them.
        {"admissions, one refused in the middle, then an envelope",
         [](const std::string& a) {
             return std::vector<BatchEntry>{admission("bm_carol"), admission("bm_dave", true), admission("bm_erin"),
                                            {a, envelope(kEvent, "init")}};
         },
         false, {"ok", "Server password required", "ok", "ok"}, {kEvent}, {"snapshot", "voicePresence", kEvent, "reply 3"},
         {"snapshot", "voicePresence", kEvent}, true, {"bm_carol", "bm_erin"}},
        {"admissions with a failed save",
         [](const std::string& a) {
             return std::vector<BatchEntry>{admission("bm_carol"), admission("bm_erin"), {a, envelope(kEvent, "init")}};
         },
         true, {"*", "*", "*"}, {}, {"reply 2"}, {}, true, {}},
    };
    const Json start = state().store.document;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        hold_document(state().store, start);
        state().live_connections.clear();
        ASSERT_TRUE(persist_document(state().store, [](Json&) { return success(); }).ok());
        Connection alice = connect(alice_profile());
        Connection bob = connect_member("bm_bob");
        replies_.clear();
        saved_when_replied_.clear();
        newcomers_.clear();
        newcomer_saved_.clear();
        file_before_ = file_text();
        const Json doc_before = whole_document(state().store);
        const EventIndex index_before = state().store.events_index;

        auto batch = batch_of(c.entries(alice_.member_id),
                              {{alice_.member_id, alice.session.id}, {"bm_bob", bob.session.id}});
        if (c.save_fails) state().store.storage_key.resize(31);
        std::optional<SaveOrder::Turn> turn = app_.commits->order().try_take();
        ASSERT_TRUE(turn.has_value());
        commit_batch_ForTest(state(), *turn, batch);
        if (c.save_fails) state().store.storage_key.resize(32, 0x42);

        // Replies in order, each after the save that holds it; nothing of a failed batch reached the file.
        EXPECT_EQ(replies_.size(), c.replies.size());
        for (std::size_t i = 0; i < std::min(replies_.size(), c.replies.size()); ++i) {
            // "*": the save's own failure, the same for every request of the batch.
            if (c.replies[i] == "*") {
                EXPECT_NE(replies_[i], "ok") << i;
                EXPECT_EQ(replies_[i], replies_.front()) << i;
            } else {
                EXPECT_EQ(replies_[i], c.replies[i]) << i;
            }
            EXPECT_EQ(saved_when_replied_[i], !c.save_fails) << i;
        }
        std::vector<std::string> stored;
        const Json whole = whole_document(state().store);
        for (const Json& e : whole["events"]) stored.push_back(e["id"].get<std::string>());
        EXPECT_EQ(stored, c.stored);
        EXPECT_TRUE(state().store.events_index == EventIndex::build(state().store.event_log));
        if (c.save_fails) {
            EXPECT_TRUE(json_equal(whole_document(state().store), doc_before));
            EXPECT_TRUE(state().store.events_index == index_before);
            EXPECT_EQ(file_text(), file_before_);
        }

        auto seen = [](Connection& conn) {
            std::vector<std::string> out;
            for (const Json& m : conn.drain()) {
                const std::string type = m["type"].get<std::string>();
                if (type == "envelope") out.push_back(m["event"]["id"].get<std::string>());
                else if (type == "reply") out.push_back("reply " + std::to_string(m["n"].get<int>()));
                else out.push_back(type);  // one voicePresence per broadcast: counts the broadcasts
            }
            return out;
        };
        EXPECT_EQ(seen(alice), c.alice_sees);
        EXPECT_EQ(seen(bob), c.bob_sees);
        EXPECT_EQ(state().live_connections.contains(bob.session.id), c.bob_connected_after);

        // Admitted: the record saved before the connection was registered, listed in every snapshot, and the
        // newcomer's first message is the snapshot of the batch's final document. Nothing of the others.
        std::vector<std::string> listed, registered;
        for (const char* id : kNewcomers) {
            for (const Json& m : state().store.document["members"])
                if (m["id"] == id) listed.push_back(id);
            if (newcomers_.contains(id)) registered.push_back(id);
        }
        EXPECT_EQ(listed, c.admitted);
        EXPECT_EQ(registered, c.admitted);
        for (bool saved : newcomer_saved_) EXPECT_TRUE(saved);
        for (auto& [id, conn] : newcomers_) {
            std::vector<Json> got = conn.drain();
            ASSERT_FALSE(got.empty()) << id;
            EXPECT_EQ(got.front()["type"], "snapshot") << id;
            std::vector<std::string> in_snapshot;
            for (const Json& m : got.front()["snapshot"]["members"])
                for (const char* newcomer : kNewcomers)
                    if (m["id"] == newcomer) in_snapshot.push_back(newcomer);
            EXPECT_EQ(in_snapshot, c.admitted) << id;
        }
    }
}

TEST(CommitQueueBatches, HistoryRewritesAloneSnapshotsOnlyFirstAndTheCap) {
    auto entry = [](CommandType type) {
        return std::make_shared<CommitQueue::Entry>(CommitQueue::Entry{{CommitRequest{"m", Command{type, ClientMessage{Json::object()}}}, nullptr}, std::nullopt});
    };
    using T = CommandType;
    struct Case {
        const char* label;
        std::size_t cap;
        std::vector<CommandType> queued;
        std::vector<std::size_t> batches;  // the sizes taken, in order
    };
    const Case cases[] = {
        {"envelopes up to the cap", 2, {T::envelope, T::envelope, T::envelope}, {2, 1}},
        {"a history rewrite alone", 32, {T::envelope, T::deleteRoom, T::envelope, T::envelope}, {1, 1, 2}},
        {"snapshots only first", 32, {T::envelope, T::leave, T::envelope, T::createUpload, T::updateServer}, {1, 3, 1}},
        {"admissions together at the front", 32,
         {T::admitMember, T::admitMember, T::envelope, T::admitMember, T::leave, T::admitMember, T::admitMember},
         {3, 1, 1, 2}},
        {"admissions up to the cap", 2, {T::admitMember, T::admitMember, T::admitMember}, {2, 1}},
        {"off: one each", 1, {T::envelope, T::envelope}, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CommitQueue queue(c.cap, std::make_shared<SaveOrder>(), nullptr);
        std::vector<std::shared_ptr<CommitQueue::Entry>> entries;
        for (CommandType type : c.queued) {
            entries.push_back(entry(type));
            queue.push(entries.back());
        }
        std::vector<std::size_t> sizes;
        std::size_t next = 0;
        for (auto taken = queue.take_batch(); !taken.empty(); taken = queue.take_batch()) {
            for (const auto& e : taken) EXPECT_EQ(e, entries[next++]);  // arrival order
            sizes.push_back(taken.size());
        }
        EXPECT_EQ(sizes, c.batches);
    }
}

// While a batch's save is in flight (written and synced, not yet the store file) readers go on: they read the
// document, the log and the index as they were, never what the save holds; once it lands they read the new ones,
// and a save that fails late leaves the old ones in place.
TEST_F(CommitBatches, ReadersDuringASaveSeeOnlyTheDurableDocument) {
    struct Seen {
        bool ran = false;
        std::string name;
        std::size_t events = 0;
        std::size_t indexed = 0;
        bool access = false;
    };
    struct Case {
        const char* label;
        bool save_fails;
        const char* name_after;
        std::size_t events_after;
    };
    const Case cases[] = {
        {"the save lands", false, "Renamed", 1},
        {"the save fails before it is the store file", true, "Brindle", 0},
    };
    const Json start = state().store.document;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        hold_document(state().store, start);
        ASSERT_TRUE(persist_document(state().store, [](Json&) { return success(); }).ok());
        const std::string file_before = file_text();

        // The readers run on an executor of their own, polled from inside the save: one that had to wait for the
        // state lock would not finish.
        auto read_all = [this](boost::asio::io_context& io, Seen& seen) {
            auto reader = [this, &seen]() -> boost::asio::awaitable<void> {
                seen.access = (co_await check_access_gate(app_, alice_.member_id)).ok();
                co_await read_document(app_, [&seen](const Json& doc) { seen.name = str_field(doc, "name"); });
                auto locked = co_await app_.state->lock();
                seen.events = locked->store.event_log.size();
                seen.indexed = locked->store.events_index.size();
                seen.ran = true;
            };
            boost::asio::cancellation_signal give_up;
            boost::asio::co_spawn(io, reader, boost::asio::bind_cancellation_slot(give_up.slot(), boost::asio::detached));
            io.poll();
            // One still waiting leaves the lock's queue, so the failure shows instead of a hang.
            give_up.emit(boost::asio::cancellation_type::terminal);
            io.poll();
        };
        Seen during;
        bool file_unchanged_during = false;
        state().store.before_rename_ForTest = [&]() -> Status {
            if (!during.ran) {
                boost::asio::io_context readers;
                read_all(readers, during);
                file_unchanged_during = file_text() == file_before;
            }
            if (c.save_fails) return Failure("No space left on device");
            return success();
        };

        std::vector<std::string> replies;
        boost::asio::io_context io;
        auto commit = [&](std::string actor, Command command) {
            auto body = [&, actor, command]() -> boost::asio::awaitable<void> {
                QueuedCommit queued{CommitRequest{actor, command}, nullptr};
                Result<CommitOutcome> done = co_await commit_queued(app_, std::move(queued));
                replies.push_back(done.ok() ? "ok" : done.error().message);
            };
            boost::asio::co_spawn(io, body, boost::asio::detached);
        };
        // Both wait while the order is held elsewhere, so they make one batch.
        std::optional<SaveOrder::Turn> order;
        boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { order.emplace(co_await app_.commits->order().take()); },
                              boost::asio::detached);
        io.poll();
        ASSERT_TRUE(order.has_value());
        commit("bm_owner", rename_server_command(Json{{"name", "Renamed"}}));
        commit(alice_.member_id, envelope(kEvent, "init"));
        io.restart();
        io.poll();
        ASSERT_EQ(app_.commits->order().waiting(), 2u);
        order.reset();
        io.restart();
        io.run();
        state().store.before_rename_ForTest = nullptr;

        ASSERT_TRUE(during.ran);
        EXPECT_TRUE(file_unchanged_during);
        EXPECT_TRUE(during.access);
        EXPECT_EQ(during.name, "Brindle");
        EXPECT_EQ(during.events, 0u);
        EXPECT_EQ(during.indexed, 0u);
        const std::string reply = c.save_fails ? "No space left on device" : "ok";
        EXPECT_EQ(replies, (std::vector<std::string>{reply, reply}));

        Seen after;
        boost::asio::io_context readers;
        read_all(readers, after);
        ASSERT_TRUE(after.ran);
        EXPECT_EQ(after.name, c.name_after);
        EXPECT_EQ(after.events, c.events_after);
        EXPECT_EQ(after.indexed, c.events_after);
        EXPECT_EQ(file_text() != file_before, !c.save_fails);
    }
}

// A waiter whose wait is cancelled once a batch has taken its request stays until that request's outcome, so what
// it holds across its commit (the /files lock, say) covers the save: whoever takes that hold next reads the
// settled document, in memory and in the file. A request nobody has taken yet is withdrawn at once.
TEST_F(CommitBatches, ACancelledWaiterKeepsItsHoldsUntilItsTakenRequestSettles) {
    struct Case {
        const char* label;
        bool taken;             // a batch has taken the request when the wait is cancelled
        const char* next_sees;  // the name the next holder reads
    };
    const Case cases[] = {
        {"taken: held until the batch settles", true, "Renamed"},
        {"not taken: withdrawn at once", false, "Brindle"},
    };
    const Json start = state().store.document;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        hold_document(state().store, start);
        ASSERT_TRUE(persist_document(state().store, [](Json&) { return success(); }).ok());
        test::HeldSave save(state().store);
        boost::asio::io_context io;
        AsyncMutex caller_hold;
        std::optional<SaveOrder::Turn> order;  // held elsewhere, so that the request stays untaken
        bool ended = false;
        bool cancelled = false;
        std::optional<std::string> next_sees;
        std::optional<std::string> next_reads_on_disk;
        auto first = [&]() -> boost::asio::awaitable<void> {
            AsyncMutex::Guard held = co_await caller_hold.lock();
            try {
                QueuedCommit queued{CommitRequest{"bm_owner", rename_server_command(Json{{"name", "Renamed"}})},
                                    nullptr};
                (void)co_await commit_queued(app_, std::move(queued));
            } catch (const boost::system::system_error& e) {
                cancelled = e.code() == boost::asio::error::operation_aborted;
            }
            ended = true;
        };
        auto next = [&]() -> boost::asio::awaitable<void> {
            AsyncMutex::Guard held = co_await caller_hold.lock();
            co_await read_document(app_, [&](const Json& doc) { next_sees = str_field(doc, "name"); });
            next_reads_on_disk = str_field(on_disk(), "name");
        };
        if (!c.taken) {
            boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { order.emplace(co_await app_.commits->order().take()); },
                                  boost::asio::detached);
            io.poll();
            ASSERT_TRUE(order.has_value());
        }
        boost::asio::cancellation_signal cancel;
        boost::asio::co_spawn(io, first, boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
        boost::asio::co_spawn(io, next, boost::asio::detached);
        if (c.taken) {
            ASSERT_TRUE(save.wait_until_held(io));
        }
        io.restart();
        io.poll();
        ASSERT_EQ(save.held(), c.taken);
        cancel.emit(boost::asio::cancellation_type::terminal);
        io.restart();
        io.poll();
        EXPECT_EQ(ended, !c.taken);
        EXPECT_EQ(next_sees.has_value(), !c.taken);

        save.release();
        order.reset();
        io.restart();
        io.run();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(next_sees, c.next_sees);
        EXPECT_EQ(next_reads_on_disk, c.next_sees);
    }
}

// Whatever throws in a batch, every sender gets exactly one answer (its success reply, or its error, never both
// and never none), and the store file and memory agree afterwards.
TEST_F(CommitBatches, AThrowGivesEverySenderOneAnswerAndKeepsFileAndMemoryTogether) {
    enum class Where { applying, settling, publishing };
    struct Case {
        const char* label;
        Where where;
        const char* answer;  // every sender's
        std::size_t stored;  // events after the batch
    };
    const Case cases[] = {
        {"while the batch is applied (a route's condition)", Where::applying, "Invalid state", 0},
        {"after the rename (the log taking the batch)", Where::settling, "ok", 3},
        {"while it is published (a route's step after the save)", Where::publishing, "ok", 3},
    };
    const Json start = state().store.document;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        hold_document(state().store, start);
        ASSERT_TRUE(persist_document(state().store, [](Json&) { return success(); }).ok());
        if (c.where == Where::settling)
            state().store.settling_ForTest = [] { throw std::runtime_error("out of memory"); };

        boost::asio::io_context io;
        std::optional<SaveOrder::Turn> order;  // held while they queue, so that they make one batch
        boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { order.emplace(co_await app_.commits->order().take()); },
                              boost::asio::detached);
        io.poll();
        ASSERT_TRUE(order.has_value());
        const char* ids[] = {kEvent, kSecond, kThird};
        std::vector<int> replies(3, 0);
        std::vector<std::string> results(3);
        for (std::size_t i = 0; i < 3; ++i) {
            auto body = [&, i]() -> boost::asio::awaitable<void> {
                CommitRequest request{alice_.member_id, envelope(ids[i], i == 0 ? "init" : "message")};
                if (i == 1 && c.where == Where::applying)
                    request.check = [](const Json&) -> Status { throw std::runtime_error("out of memory"); };
                if (i == 1 && c.where == Where::publishing)
                    request.after_save = [](ServerState&) { throw std::runtime_error("out of memory"); };
                QueuedCommit queued{std::move(request),
                                    [&replies, i](ServerState&, const Result<CommitOutcome>&) { ++replies[i]; }};
                Result<CommitOutcome> done = co_await commit_queued(app_, std::move(queued));
                results[i] = done.ok() ? "ok" : done.error().message;
            };
            boost::asio::co_spawn(io, body, boost::asio::detached);
        }
        io.restart();
        io.poll();
        ASSERT_EQ(app_.commits->order().waiting(), 3u);
        order.reset();
        io.restart();
        io.run();
        state().store.settling_ForTest = nullptr;

        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(results[i], c.answer) << i;
            EXPECT_EQ(replies[i], std::string(c.answer) == "ok" ? 1 : 0) << i;
        }
        const Json whole = whole_document(state().store);
        EXPECT_TRUE(json_equal(on_disk(), whole));
        EXPECT_EQ(whole["events"].size(), c.stored);
        EXPECT_TRUE(state().store.events_index == EventIndex::build(state().store.event_log));
    }
}

// The one gate function: each caller's order and sentences. A member who is neither approved nor listed shows the
// order; each refusal alone shows its sentence.
TEST(CommitGates, EachCallerKeepsItsOrderAndSentences) {
    const Json protected_access{{"passwordHash", "$argon2id$x"}, {"revision", 1}, {"approved", Json::object()}};
    auto community = [&](bool listed, bool approved) {
        Json access = protected_access;
        if (approved) access["approved"]["bm_m"] = true;
        Json members = Json::array({Json{{"id", "bm_owner"}}});
        if (listed) members.push_back(Json{{"id", "bm_m"}});
        return Json{{"ownerId", "bm_owner"}, {"members", members}, {"access", access}};
    };
    struct Case {
        CommitGate gate;
        bool listed;
        bool approved;
        const char* sentence;  // "ok": let through
    };
    const Case cases[] = {
        {CommitGate::none, false, false, "ok"},
        {CommitGate::access, true, false, "Server password required"},
        {CommitGate::access, false, true, "ok"},
        {CommitGate::member, false, false, "Server password required"},
        {CommitGate::member, false, true, "Community membership required"},
        {CommitGate::member, true, true, "ok"},
        {CommitGate::files_member, false, false, "Membership required"},
        {CommitGate::files_member, true, false, "Password required"},
        {CommitGate::files_member, true, true, "ok"},
    };
    for (const Case& c : cases) {
        const Status gate = check_commit_gate(community(c.listed, c.approved), "bm_m", c.gate);
        EXPECT_EQ(gate.ok() ? std::string("ok") : gate.error().message, c.sentence)
            << static_cast<int>(c.gate) << " listed " << c.listed << " approved " << c.approved;
    }
    // A rule's own conditions come after its gate.
    const RouteRule rule{CommitGate::member, [](const Json&) -> Status { return Failure("own condition"); }};
    EXPECT_EQ(check_rule(community(false, false), "bm_m", rule).error().message, "Server password required");
    EXPECT_EQ(check_rule(community(true, true), "bm_m", rule).error().message, "own condition");
    EXPECT_EQ(check_rule_early(community(true, true), "bm_m", rule).error().message, "own condition");
    // A rule whose early look reads otherwise: each reading keeps its sentence, both after the gate.
    RouteRule staged = rule;
    staged.early = [](const Json&) -> Status { return Failure("early condition"); };
    EXPECT_EQ(check_rule_early(community(false, false), "bm_m", staged).error().message, "Server password required");
    EXPECT_EQ(check_rule_early(community(true, true), "bm_m", staged).error().message, "early condition");
    EXPECT_EQ(check_rule(community(true, true), "bm_m", staged).error().message, "own condition");
}

}  // namespace
}  // namespace bm
