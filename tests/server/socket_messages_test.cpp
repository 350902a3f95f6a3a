/*
 * Drives handle_socket_message through the fixture's fake connections and reads what each
 * connection's queue received: fan-out by room visibility, the order of broadcasts and replies,
 * and the stored document afterwards. Refusals are checked by their exact sentence, by every queue
 * staying empty and by the document matching a copy taken beforehand. Two tests reach below the
 * handler: one holds the save order to show that unknown types are answered without queuing, and
 * the other changes the document between a renewal's first check and its commit. The last tests
 * call read_socket_message and error_reply on their own, without the fixture.
 */
#include "server/socket_messages.hpp"

#include "socket_messages_fixture.hpp"

namespace bm {
namespace {

TEST_F(SocketMessages, EnvelopeReachesEveryConnectionThatMaySeeTheRoom) {
    // Two connections for the same identity: both must receive the envelope, and only the sending
    // one gets the success reply.
    Connection alice1 = connect(alice_profile());
    Connection alice2 = connect(alice_profile());
    Connection bob = connect_member("bm_bob");
    Connection eve = connect_member("bm_eve");

    const Json init{{"type", "envelope"}, {"id", kEvent}, {"roomId", kGeneral}, {"kind", "init"},
                    {"data", "QUJD"}, {"requestId", kRequest}};
    // The requestId sent here is echoed in the success reply, together with the envelope's id as
    // eventId.
    ASSERT_EQ(sentence(handle(alice1, init)), "ok");

    const auto sent = alice1.drain();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["type"], "envelope");
    EXPECT_EQ(sent[0]["event"]["id"], kEvent);
    // Sequence 1, because this is the first event in a room whose events start empty.
    EXPECT_EQ(sent[0]["event"]["sequence"], 1);
    // The sender's own copy precedes its success reply.
    EXPECT_EQ(sent[1], (Json{{"type", "success"}, {"action", "envelope"}, {"requestId", kRequest},
                             {"eventId", kEvent}}));
    EXPECT_EQ(alice2.types(), std::vector<std::string>{"envelope"});
    EXPECT_EQ(bob.types(), std::vector<std::string>{"envelope"});
    // Eve is connected, but her deny overwrite on viewChannel keeps the envelope from her.
    EXPECT_TRUE(eve.drain().empty());

    // The same envelope again is accepted again: fanned out a second time, success repeats the id.
    ASSERT_EQ(sentence(handle(alice1, init)), "ok");
    // One envelope and one success, because the earlier drain emptied the queue.
    EXPECT_EQ(alice1.types(), (std::vector<std::string>{"envelope", "success"}));
    EXPECT_EQ(bob.types(), std::vector<std::string>{"envelope"});
}

TEST_F(SocketMessages, UnapprovedMembersGetNoEventsWhenAPasswordIsSet) {
    // Replacing the whole access object approves only Alice. Her envelope is accepted, while Bob
    // neither receives it nor may read history.
    state().store.document_ForTest()["access"] = Json{{"passwordHash", "$argon2id$x"}, {"approved", Json{{alice_.member_id, true}}}};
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
    // A braced, upper-case UUID, which the success reply copies exactly as sent.
    const Json rename{{"type", "updateServer"}, {"name", "Renamed"}, {"requestId", "{F0000000-0000-4000-8000-0000000000AA}"}};
    ASSERT_EQ(sentence(handle(owner, rename)), "ok");
    const auto got = owner.drain();
    // The owner receives three messages: snapshot, voicePresence, then success. Bob gets only the
    // first two.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["type"], "snapshot");
    EXPECT_EQ(got[0]["snapshot"]["name"], "Renamed");
    // Every snapshot broadcast ends with the voice presence.
    EXPECT_EQ(got[1]["type"], "voicePresence");
    // The success reply copies the requestId as sent.
    EXPECT_EQ(got[2], (Json{{"type", "success"}, {"action", "updateServer"},
                            {"requestId", "{F0000000-0000-4000-8000-0000000000AA}"}}));
    EXPECT_EQ(bob.types(), (std::vector<std::string>{"snapshot", "voicePresence"}));
    // The rename is written to the stored document, not only broadcast.
    EXPECT_EQ(state().store.document()["name"], "Renamed");
}

TEST_F(SocketMessages, FailuresComeBackUnchangedAndSendNothing) {
    Connection bob = connect_member("bm_bob");
    Connection stranger = connect_member("bm_stranger");
    struct Case { Connection* from; Json message; const char* sentence; };
    // Each case is sent once, in order, against the same state. None may change the document or
    // queue anything.
    const Case cases[] = {
        {&bob, Json{{"type", "updateServer"}, {"name", "x"}}, "Only the owner can change server settings"},
        {&bob, Json{{"requestId", kRequest}}, "Unsupported command"},
        {&bob, Json::array({1, 2}), "Unsupported command"},
        {&bob, Json{{"type", 7}}, "Unsupported command"},
        {&stranger, Json{{"type", "history"}, {"roomId", kGeneral}}, "Community membership required"},
        {&stranger, Json{{"type", "reauthenticate"}, {"token", "x"}}, "Community membership required"},
        {&bob, Json{{"type", "history"}, {"roomId", kGeneral}, {"after", "1"}}, "Invalid sequence"},
    };
    // A copy of the document before the cases. Comparing it afterwards shows that no refusal wrote
    // anything.
    const Json before = state().store.document();
    for (const auto& c : cases) {
        EXPECT_EQ(sentence(handle(*c.from, c.message)), c.sentence) << c.message.dump();
    }
    EXPECT_TRUE(bob.drain().empty());
    EXPECT_TRUE(stranger.drain().empty());
    EXPECT_EQ(state().store.document(), before);
}

TEST_F(SocketMessages, HistoryAnswersTheSenderAlone) {
    Connection alice = connect(alice_profile());
    Connection bob = connect_member("bm_bob");
    ASSERT_EQ(sentence(handle(alice, Json{{"type", "envelope"}, {"id", kEvent}, {"roomId", kGeneral},
                                           {"kind", "init"}, {"data", "QUJD"}})),
              "ok");
    // Clears the envelope fan-out, so the checks below see only the history reply.
    alice.drain();
    bob.drain();
    ASSERT_EQ(sentence(handle(bob, Json{{"type", "history"}, {"roomId", kGeneral}})), "ok");
    const auto got = bob.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["type"], "history");
    EXPECT_EQ(got[0]["events"].size(), 1u);
    // One event in the room, and "more" is false because everything fit in a single reply.
    EXPECT_EQ(got[0]["more"], false);
    EXPECT_TRUE(alice.drain().empty());
}

TEST_F(SocketMessages, OwnershipOfferReachesEveryConnectionOfTheTrimmedMember) {
    Connection owner = connect(Json{{"id", "bm_owner"}, {"name", "The Owner"}});
    Connection bob1 = connect_member("bm_bob");
    Connection bob2 = connect_member("bm_bob");
    Connection eve = connect_member("bm_eve");
    // The padded user id is trimmed to "bm_bob" before it is stored as transfer.to.
    ASSERT_EQ(sentence(handle(owner, Json{{"type", "offerOwnership"}, {"userId", "  bm_bob "}})), "ok");
    EXPECT_EQ(state().store.document()["transfer"]["to"], "bm_bob");
    for (Connection* bob : {&bob1, &bob2}) {
        const auto got = bob->drain();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0]["type"], "snapshot");
        EXPECT_EQ(got[1]["type"], "voicePresence");
        // "from" is the sending connection's name, "The Owner", not the stored member name
        // "Owner".
        EXPECT_EQ(got[2], (Json{{"type", "ownershipOffer"}, {"from", "The Owner"}}));
    }
    EXPECT_EQ(eve.types(), (std::vector<std::string>{"snapshot", "voicePresence"}));
    // Only the owner gets success, after the same broadcast everyone else received.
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
    // The token's name reaches the session, the live entry and the stored record, while Alice's
    // roleIds stay as they were.
    EXPECT_EQ(alice.session.identity["name"], "Alice B.");
    EXPECT_EQ(state().live_connections.at(alice.session.id).identity["name"], "Alice B.");
    // Index 1 is Alice, by the order of members in SetUp.
    const Json& record = state().store.document_ForTest()["members"][1];
    EXPECT_EQ(record["name"], "Alice B.");
    EXPECT_EQ(record["roleIds"], Json::array({"r-1"}));

    // The second snapshot replaced the first, still unsent, in its place.
    const auto got = alice.drain();
    // The first renewal produced reauthenticated, snapshot and voicePresence. The second added
    // reauthenticated and voicePresence, with its snapshot taking the first one's place. Bob
    // likewise ends with one snapshot and two voicePresence.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0]["type"], "reauthenticated");
    EXPECT_EQ(got[1]["type"], "snapshot");
    EXPECT_EQ(got[2]["type"], "voicePresence");
    // expiresAt is in milliseconds: (1'700'000'000 + 900) * 1000.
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
    // An expiry of only kNowSeconds + 10, so a 900-second token would not shorten access. The
    // refusal therefore comes from the swapped key alone.
    swapped.session.access_expiry = kNowSeconds + 10;

    struct Case { Connection* c; std::string token; std::string sentence; };
    const Case cases[] = {
        {&alice, session_token(mallory, 900), "Cannot change identity or shorten access"},
        {&alice, session_token(alice_, 599), "Cannot change identity or shorten access"},
        {&swapped, session_token(alice_, 900), "Cannot change identity or shorten access"},
        {&alice, "not.a.token", "Base64 error: Invalid symbol 46, offset 3."},
    };
    const Json before = state().store.document();
    for (const auto& c : cases) {
        const Status s = handle(*c.c, Json{{"type", "reauthenticate"}, {"token", c.token}});
        // The "Base64" prefix marks the case where the sentence belongs to the verifier and only
        // the failure is checked.
        if (std::string(c.sentence).starts_with("Base64")) {
            EXPECT_FALSE(s.ok());  // the token verifier's own sentence, whatever it is
        } else {
            EXPECT_EQ(sentence(s), c.sentence);
        }
    }
    // No refusal moved the expiry, wrote the store or queued a reply.
    EXPECT_EQ(alice.session.access_expiry, kNowSeconds + 600);
    EXPECT_EQ(state().store.document(), before);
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
    const Json original = state().store.document();
    for (const Case& c : cases) {
        // The document and the live connections are reset each round, so each case starts from
        // SetUp's state with only this Alice connected.
        state().store.document_ForTest() = original;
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
            [&](ServerState& s) { c.between(s.store.document_ForTest()); });

        EXPECT_EQ(sentence(handled), c.sentence) << c.label;
        const bool renewed = std::string(c.sentence) == "ok";
        // A refused renewal keeps the expiry at +600 and the name "Alice" everywhere.
        EXPECT_EQ(alice.session.access_expiry, kNowSeconds + (renewed ? 900 : 600)) << c.label;
        EXPECT_EQ(alice.session.identity["name"], renewed ? "Alice B." : "Alice") << c.label;
        EXPECT_EQ(state().live_connections.at(alice.session.id).identity["name"], renewed ? "Alice B." : "Alice")
            << c.label;
        if (renewed) {
            const auto got = alice.drain();
            // Here the reauthenticated reply comes first, followed by the snapshot broadcast.
            ASSERT_EQ(got.size(), 3u) << c.label;
            EXPECT_EQ(got[0], (Json{{"type", "reauthenticated"}, {"expiresAt", (kNowSeconds + 900) * 1000}}));
            EXPECT_EQ(got[1]["type"], "snapshot");
            EXPECT_EQ(got[2]["type"], "voicePresence");
        } else {
            EXPECT_TRUE(alice.drain().empty()) << c.label;
            // The audit log is unchanged, which shows the refused renewal committed nothing.
            EXPECT_EQ(state().store.document()["audit"], original["audit"]) << c.label;
        }
    }
}

TEST_F(SocketMessages, CommonChecksBeforeDispatch) {
    Connection bob = connect_member("bm_bob");
    // A stranger without the capability, used to order the membership, capability and gate checks.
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
    state().store.document_ForTest()["access"] = Json{{"passwordHash", "$argon2id$x"}, {"approved", Json::object()}};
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
        // The password case also sets revision 1 and approves nobody, so Bob is not approved.
        state().store.document_ForTest()["access"] =
            c.password ? Json{{"passwordHash", "$argon2id$x"}, {"revision", 1}, {"approved", Json::object()}}
                       : Json{{"passwordHash", ""}, {"revision", 0}, {"approved", Json::object()}};
        // Holds the save order for this case, so any handler that queued would have to wait for
        // this turn.
        std::optional<SaveOrder::Turn> turn = app_.commits->order().try_take();
        ASSERT_TRUE(turn.has_value());
        std::vector<QueuedCommit> queued;
        // The commit path's answer to the same message, taken from the first result of a batch run
        // directly with the held turn.
        queued.push_back(QueuedCommit{CommitRequest{"bm_bob", client_command(c.message), CommitGate::member},
                                      [](ServerState&, const Result<CommitOutcome>&) {}});
        const std::vector<Result<CommitOutcome>> committed = commit_batch_ForTest(state(), *turn, queued);
        ASSERT_FALSE(committed.front().ok());

        // The message built whole, and as the socket reads it (only what its refusal reads): the same answer.
        const Result<Json> read = read_socket_message(dump_compact(c.message));
        ASSERT_TRUE(read.ok());
        for (const Json* message : {&c.message, &*read}) {
            std::optional<Status> handled;
            boost::asio::io_context io;
            boost::asio::co_spawn(
                io, [&]() -> boost::asio::awaitable<void> { handled = co_await handle_socket_message(app_, bob.session, *message, clock_); },
                boost::asio::detached);
            // Bounds the wait at five seconds. If the message had been queued, handled would stay
            // empty and the assertion below fails.
            io.run_for(std::chrono::seconds(5));  // a queued message would wait for the held order until then
            ASSERT_TRUE(handled.has_value());
            EXPECT_EQ(sentence(*handled), committed.front().error().message);
            EXPECT_EQ(error_reply(message, "E"), error_reply(&c.message, "E"));
            // An empty batch shows that nothing was left waiting in the queue.
            EXPECT_TRUE(app_.commits->take_batch().empty());
            EXPECT_TRUE(bob.drain().empty());
        }
    }
}

// A message whose type a command has is read whole; any other keeps only what its refusal reads, and text that
// is not JSON is refused.
TEST(ReadSocketMessage, BuildsWholeOnlyTheMessagesOfCommands) {
    struct Case {
        const char* label;
        std::string text;
        std::optional<Json> read;  // none: refused
    };
    const Case cases[] = {
        {"an envelope", R"({"type":"envelope","id":"e","data":"QUJD"})",
         Json{{"type", "envelope"}, {"id", "e"}, {"data", "QUJD"}}},
        {"a known type spelled with an escape", R"({"type":"hist\u006fry","before":1})",
         Json{{"type", "history"}, {"before", 1}}},
        {"a known type given last wins", R"({"type":"volume","pad":"x","type":"history"})",
         Json{{"type", "history"}, {"pad", "x"}}},
        {"an unknown type", R"({"type":"volume","pad":"xx","requestId":"r"})",
         Json{{"type", "volume"}, {"requestId", "r"}}},
        {"a known type given first loses", R"({"type":"history","pad":"x","type":"volume"})", Json{{"type", "volume"}}},
        {"a type that is not text", R"({"type":{"type":"history"},"requestId":7})",
         Json{{"type", nullptr}, {"requestId", nullptr}}},
        {"not an object", R"([{"type":"history"}])", Json()},
        {"not JSON", R"({"type":"volume",})", std::nullopt},
        {"a known type, not JSON", R"({"type":"history","before":01})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Result<Json> read = read_socket_message(c.text);
        ASSERT_EQ(read.ok(), c.read.has_value());
        if (c.read) {
            EXPECT_EQ(dump_compact(*read), dump_compact(*c.read));
        }
    }
}

// requestId is echoed as sent when it is a UUID in hyphenated, braced, simple or urn form.
// Envelopes add eventId from any id, or null when there is none, and drop an invalid requestId.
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
    // The compact dump puts "error" before "type".
    EXPECT_EQ(dump_compact(error_reply(nullptr, "Invalid JSON")), R"({"error":"Invalid JSON","type":"error"})");
}

}  // namespace
}  // namespace bm
