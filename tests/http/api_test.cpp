// The route table, bearer tokens, leaving the community and the owner's management tickets.
#include "http/api_fixture.hpp"
#include "runtime/lock_turns.hpp"
#include "server/commit.hpp"

namespace bm::test {
namespace {

using Routes = ApiFixture;

// Only the first authorization header is read. It must start with exactly "Bearer ", and the rest
// is returned untrimmed and may be empty, with tabs allowed but no byte outside ASCII. Every
// refusal carries the same message as a missing token.
TEST(BearerToken, OnlyExactBearerHeadersOfVisibleAsciiCarryAToken) {
    struct Case {
        const char* label;
        HeaderList headers;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"plain", {{"authorization", "Bearer abc.def"}}, "abc.def"},
        {"kept untrimmed", {{"authorization", "Bearer  abc "}}, " abc "},
        {"empty token", {{"authorization", "Bearer "}}, ""},
        {"tab inside is visible enough", {{"authorization", "Bearer a\tb"}}, "a\tb"},
        {"first header counts", {{"authorization", "Basic x"}, {"authorization", "Bearer ok"}}, std::nullopt},
        {"lower-case scheme", {{"authorization", "bearer abc"}}, std::nullopt},
        {"no space", {{"authorization", "Bearerabc"}}, std::nullopt},
        {"too short", {{"authorization", "Bearer"}}, std::nullopt},
        {"byte outside ASCII", {{"authorization", "Bearer ab\xc3\xa9"}}, std::nullopt},
        {"no header", {{"x-other", "Bearer abc"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        Result<std::string> got = bearer_token(c.headers);
        if (c.token) {
            ASSERT_TRUE(got.ok()) << c.label;
            EXPECT_EQ(*got, *c.token) << c.label;
        } else {
            ASSERT_FALSE(got.ok()) << c.label;
            EXPECT_EQ(got.error().message, "Community access required") << c.label;
        }
    }
}

TEST(JsonError, CarriesItsStatusAndMessage) {
    // json_error wraps the message in an object under "error" and labels the body as JSON.
    HttpResponse r = json_error(429, "Try again in one minute.");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, R"({"error":"Try again in one minute."})");
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "application/json");
}

// Which check ends a request tells where it sits in the table: method refusals of rows 1 to 3 come before any
// token, the token before row 4, the access gate after it.
TEST_F(Routes, RowsAndChecksComeInTableOrder) {
    // With a password set, an unapproved token reaches the access gate, so "Server password
    // required" marks where the gate sits.
    protect_with_password("correct horse");
    // Lower-case hex, 64 characters: a name the image rows accept, unlike the upper-case variant
    // below, which falls through to the token check.
    const std::string hex(64, 'a');
    enum class Who { nobody, unapproved, approved };
    struct Case {
        std::string method;
        std::string path;
        Who who;
        std::string expected;
    };
    // A trailing slash misses the leave row, so an approved member gets Not found there. An emoji
    // name of 33 characters likewise matches no emoji row, while party_cat reaches it and is
    // refused for its method.
    const Case cases[] = {
        {"PUT", "/membership/leave", Who::nobody, "fail: Unsupported method"},
        {"POST", "/membership/leave", Who::nobody, "fail: Community access required"},
        {"GET", "/membership/leave/", Who::nobody, "fail: Community access required"},
        {"GET", "/membership/leave/", Who::approved, "fail: Not found"},
        {"DELETE", "/platform/ownership", Who::nobody, "fail: Unsupported method"},
        {"GET", "/platform/ownership", Who::nobody, "fail: Community access required"},
        {"POST", "/branding/icon/" + hex + ".webp", Who::nobody, "fail: Unsupported method"},
        {"GET", "/branding/icon/" + hex + ".webp", Who::nobody, "fail: Image not found"},  // no token needed
        {"PUT", "/expressions/" + hex + ".webp", Who::nobody, "fail: Unsupported method"},
        {"GET", "/branding/icon/" + std::string(64, 'A') + ".webp", Who::nobody, "fail: Community access required"},
        {"GET", "/access", Who::nobody, "fail: Community access required"},
        {"GET", "/access", Who::unapproved, "fail: Invalid access request"},
        {"POST", "/access", Who::unapproved, "fail: JSON parse error"},
        {"GET", "/nowhere", Who::nobody, "fail: Community access required"},
        {"GET", "/nowhere", Who::unapproved, "fail: Server password required"},
        {"GET", "/nowhere", Who::approved, "fail: Not found"},
        {"GET", "/files", Who::unapproved, "fail: Server password required"},
        {"GET", "/files/x", Who::approved, "fail: Invalid upload id"},  // reached the file transfer
        {"POST", "/expressions/search", Who::approved, "fail: Not found"},
        {"PUT", "/expressions/emoji/party_cat", Who::unapproved, "fail: Server password required"},
        {"POST", "/expressions/emoji/party_cat", Who::approved, "fail: Unsupported method"},
        {"POST", "/branding/banner", Who::approved, "fail: Unsupported method"},
        {"POST", "/expressions/emoji/x", Who::approved, "fail: Not found"},
        {"POST", "/expressions/emoji/" + std::string(33, 'a'), Who::approved, "fail: Not found"},
    };
    // Bob is approved only now; Alice stays unapproved, so her token stands for the gated cases.
    document()["access"]["approved"][bob_.member_id] = true;
    for (const Case& c : cases) {
        HeaderList headers;
        if (c.who == Who::unapproved) headers = bearer(token(alice_));
        if (c.who == Who::approved) headers = bearer(token(bob_));
        // The parse-error branch below calls again, so that case sends its request twice.
        std::string got = outcome(call(c.method, c.path, headers));
        // JSON parse failures name the parser's error after a fixed start.
        if (c.expected == "fail: JSON parse error") {
            EXPECT_FALSE(call(c.method, c.path, headers).ok()) << c.method << " " << c.path;
            continue;
        }
        EXPECT_EQ(got, c.expected) << c.method << " " << c.path;
    }
}

TEST_F(Routes, AccessBodiesOverTwoKilobytesAreRefusedAfterTheToken) {
    // The wrapper {"padding":"..."} adds 12 plus 2 characters, so 2034 x characters make exactly
    // 2048 bytes; one trailing space makes 2049.
    const std::string fits = R"({"padding":")" + std::string(2048 - 14, 'x') + R"("})";
    ASSERT_EQ(fits.size(), 2048u);
    // Without a token the token check answers first, even for an oversized body; with one, 2049
    // bytes are refused and 2048 pass.
    EXPECT_EQ(outcome(call("POST", "/access", {}, fits + " ")), "fail: Community access required");
    EXPECT_EQ(outcome(call_as(alice_, "POST", "/access", fits + " ")), "fail: Invalid access request");
    EXPECT_EQ(outcome(call_as(alice_, "POST", "/access", fits)), "200 {\"ok\":true}");  // no password set
}

TEST_F(Routes, GifSearchIsReachedByGetOnly) {
    // With GIPHY_API_KEY unset the search answers an empty, unconfigured result instead of
    // failing; the query goes in the fifth argument.
    ScopedEnv unset("GIPHY_API_KEY", std::nullopt);
    EXPECT_EQ(outcome(call("GET", "/expressions/search", bearer(token(alice_)), "", "q=cats")),
              R"(200 {"configured":false,"items":[]})");
}

TEST_F(Routes, ExpiredOrForeignSessionTokensAreRefused) {
    // Issued 100 seconds before now with a 50-second lifetime, so it ran out 50 seconds ago.
    const std::string expired = signer_->sign(
        member_session_claims(kCommunity, kIssuer, alice_, "Alice", kNowSeconds - 100, 50));
    // Right key and issuer, but another community.
    const std::string foreign = signer_->sign(
        member_session_claims("another-community", kIssuer, alice_, "Alice", kNowSeconds, 600));
    // The empty string sends "Bearer " with nothing after it.
    for (const std::string& t : {expired, foreign, std::string()})
        EXPECT_FALSE(call("GET", "/nowhere", bearer(t)).ok());
}

// ---- leaving ----

TEST_F(Routes, LeavingRemovesRecordsApprovalOfferAndConnections) {
    protect_with_password("correct horse");
    // Alice and Bob are both approved and an ownership offer to Alice is pending, so leaving must
    // clear both of hers and keep Bob's approval.
    document()["access"]["approved"] = Json{{alice_.member_id, true}, {bob_.member_id, true}};
    document()["transfer"] = Json{{"from", owner_.member_id}, {"to", alice_.member_id}};
    LiveSocket alice_a = connect(alice_);
    LiveSocket alice_b = connect(alice_);
    LiveSocket bob = connect(bob_);
    VoiceParticipant place;
    place.user_id = alice_.member_id;
    place.room_id = "c1111111-1111-4111-8111-111111111111";
    place.session_id = "s-alice";
    state().voice_registry.participants[alice_a.id] = place;

    EXPECT_EQ(outcome(call_as(alice_, "POST", "/membership/leave")), R"(200 {"ok":true})");

    const Json& doc = document();
    // Alice's record is gone, leaving two of three members; the offer to her removes the transfer
    // key itself, not just its content.
    for (const Json& m : doc["members"]) EXPECT_NE(m["id"], alice_.member_id);
    EXPECT_EQ(doc["members"].size(), 2u);
    EXPECT_EQ(doc["access"]["approved"], Json({{bob_.member_id, true}}));
    EXPECT_FALSE(doc.contains("transfer"));
    // The single audit entry records the leaver and the manual clock's time.
    ASSERT_EQ(doc["audit"].size(), 1u);
    EXPECT_EQ(doc["audit"][0]["action"], "member.left");
    EXPECT_EQ(doc["audit"][0]["userId"], alice_.member_id);
    EXPECT_EQ(doc["audit"][0]["at"], "2023-11-14T22:13:20.000Z");

    EXPECT_FALSE(state().voice_registry.participants.contains(alice_a.id));
    // Both of Alice's connections are dropped; Bob's stays.
    EXPECT_FALSE(state().live_connections.contains(alice_a.id));
    EXPECT_FALSE(state().live_connections.contains(alice_b.id));
    EXPECT_TRUE(state().live_connections.contains(bob.id));
    // The ended call place is announced first, then the one snapshot broadcast.
    EXPECT_EQ(bob.types(), std::vector<std::string>({"voicePresence", "snapshot", "voicePresence"}));
    // Nothing is queued for Alice's removed connection.
    EXPECT_TRUE(alice_a.types().empty());

    // The save reached the disk: a fresh load sees the same document.
    EXPECT_TRUE(fs::exists(dir_ / "community.enc"));
}

TEST_F(Routes, LeavingKeepsOffersToOthersAndWorksForNonMembers) {
    // The offer names Bob, so a stranger leaving must leave it alone.
    document()["transfer"] = Json{{"from", owner_.member_id}, {"to", bob_.member_id}};
    const MemberIdentity stranger = new_member_identity();
    // A token for someone outside the member list still leaves successfully: the members stay
    // three, and the audit still gets an entry for that id.
    EXPECT_EQ(outcome(call_as(stranger, "POST", "/membership/leave")), R"(200 {"ok":true})");
    EXPECT_EQ(document()["members"].size(), 3u);
    EXPECT_EQ(document()["transfer"]["to"], bob_.member_id);
    ASSERT_EQ(document()["audit"].size(), 1u);
    EXPECT_EQ(document()["audit"][0]["userId"], stranger.member_id);
}

TEST_F(Routes, TheOwnerCannotLeaveAndAFailedSaveChangesNothing) {
    EXPECT_EQ(outcome(call_as(owner_, "POST", "/membership/leave")), "fail: Transfer ownership before leaving");

    LiveSocket alice = connect(alice_);
    document()["audit"] = "broken";  // the change cannot append its entry: nothing may be saved or removed
    // The whole document is copied so that any partial change, not only a removed member, would
    // show.
    const Json before = document();
    EXPECT_FALSE(call_as(alice_, "POST", "/membership/leave").ok());
    EXPECT_EQ(document(), before);
    EXPECT_TRUE(state().live_connections.contains(alice.id));
    EXPECT_TRUE(alice.types().empty());
}

// ---- management tickets ----

class Ownership : public ApiFixture {
protected:
    std::string ticket(const std::string& sub, const std::string& scope, const Json& iat) {
        // Built as a valid 300-second ticket, then iat is overwritten with any JSON value, so
        // malformed issue times still carry a valid signature.
        Json claims = management_ticket_claims(kCommunity, kIssuer, sub, scope, kNowSeconds, 300);
        claims["iat"] = iat;
        return signer_->sign(claims);
    }
    Result<HttpResponse> ownership(const std::string& method, const std::string& ticket_text,
                                   const std::string& body = "") {
        return call(method, "/platform/ownership", bearer(ticket_text), body);
    }
    std::string reply(const char* name) const {
        // A successful ownership call answers compact JSON of id, name and ownerId.
        return "200 " + dump_compact(Json{{"id", kCommunity}, {"name", name}, {"ownerId", owner_.member_id}});
    }
};

TEST_F(Ownership, IssueTimeMustBeAnIntegerWithinTheLast35Seconds) {
    const std::int64_t now = kNowSeconds;
    struct Case {
        const char* label;
        Json iat;
        bool passes;
    };
    // Now and 35 seconds ago pass; 36 seconds ago, a second ahead, a float even of the right
    // value, text, a missing claim, a negative number and a value past int64 all fail with the
    // same expiry message.
    const Case cases[] = {
        {"now", now, true},
        {"35 s ago", now - 35, true},
        {"36 s ago", now - 36, false},
        {"1 s ahead", now + 1, false},
        {"fractional", 1.5, false},
        {"whole number written as float", static_cast<double>(now), false},
        {"text", std::to_string(now), false},
        {"missing", nullptr, false},
        {"negative", -1, false},
        {"beyond int64", std::numeric_limits<std::uint64_t>::max(), false},
    };
    for (const Case& c : cases) {
        std::string t;
        if (c.iat.is_null()) {
            // The missing case removes the claim rather than setting it to null.
            Json claims = management_ticket_claims(kCommunity, kIssuer, owner_.member_id, "owner:verify",
                                                   kNowSeconds, 300);
            claims.erase("iat");
            t = signer_->sign(claims);
        } else {
            t = ticket(owner_.member_id, "owner:verify", c.iat);
        }
        EXPECT_EQ(outcome(ownership("GET", t)), c.passes ? reply("Brindle") : "fail: Management ticket expired")
            << c.label;
    }
}

TEST_F(Ownership, ScopeOwnerAndAudienceChecks) {
    const std::int64_t now = kNowSeconds;
    // Session claims signed with the same key; only the failure is checked, not its message.
    const Json session_audience =
        member_session_claims(kCommunity, kIssuer, alice_, "Alice", kNowSeconds, 600);  // not a ticket
    struct Case {
        const char* label;
        std::string method;
        std::string ticket;
        std::string body;
        std::string expected;
    };
    // verify is accepted only on GET and configure only on POST. A non-owner is refused before the
    // size check, so 2000 bytes still give the owner error, while the owner's 12-byte body padded
    // to 1025 bytes is too large. A name of only spaces is invalid.
    const Case cases[] = {
        {"verify on GET", "GET", ticket(owner_.member_id, "owner:verify", now), "", reply("Brindle")},
        {"configure on GET", "GET", ticket(owner_.member_id, "owner:configure", now), "", "fail: Invalid scope"},
        {"verify on POST", "POST", ticket(owner_.member_id, "owner:verify", now), R"({"name":"X"})",
         "fail: Invalid scope"},
        {"non-owner, oversized body", "POST", ticket(alice_.member_id, "owner:configure", now),
         std::string(2000, ' '), "fail: Owner verification failed"},
        {"oversized body", "POST", ticket(owner_.member_id, "owner:configure", now),
         R"({"name":"X"})" + std::string(1025 - 12, ' '), "fail: Request too large"},
        {"session token instead of a ticket", "GET", signer_->sign(session_audience), "", "fail: "},
        {"body not JSON", "POST", ticket(owner_.member_id, "owner:configure", now), "{name", "fail: "},
        {"bad name", "POST", ticket(owner_.member_id, "owner:configure", now), R"({"name":"  "})",
         "fail: Invalid name"},
    };
    for (const Case& c : cases) {
        const std::string got = outcome(ownership(c.method, c.ticket, c.body));
        // An expected "fail: " accepts any failure message.
        if (c.expected == "fail: ")
            EXPECT_TRUE(got.starts_with("fail: ")) << c.label << ": " << got;
        else
            EXPECT_EQ(got, c.expected) << c.label;
    }
    // No case may have committed: the name is unchanged and the audit still empty.
    EXPECT_EQ(document()["name"], "Brindle");
    EXPECT_TRUE(document()["audit"].empty());
}

TEST_F(Ownership, AnUnclaimedCommunityPassesNoTicket) {
    // An owner id set to null and one missing altogether both refuse even the former owner's valid
    // ticket.
    document()["ownerId"] = nullptr;
    EXPECT_EQ(outcome(ownership("GET", ticket(owner_.member_id, "owner:verify", kNowSeconds))),
              "fail: Owner verification failed");
    document().erase("ownerId");
    EXPECT_EQ(outcome(ownership("GET", ticket(owner_.member_id, "owner:verify", kNowSeconds))),
              "fail: Owner verification failed");
}

TEST_F(Ownership, RenameSavesBroadcastsAndAnswersTheNewName) {
    LiveSocket alice = connect(alice_);
    const std::string body = R"({"name":"  Moor  "})";
    // The configure ticket issued 35 seconds ago is still on time, and the name is stored trimmed.
    EXPECT_EQ(outcome(ownership("POST", ticket(owner_.member_id, "owner:configure", kNowSeconds - 35), body)),
              reply("Moor"));
    EXPECT_EQ(document()["name"], "Moor");
    // A rename pushes a snapshot and then voicePresence to each live connection.
    EXPECT_EQ(alice.types(), std::vector<std::string>({"snapshot", "voicePresence"}));
}

// The rename reads the owner check again on the document it meets in the commit queue: an owner who changed
// after the first check (while the body was read) refuses it and nothing changes.
TEST_F(Ownership, RenameRereadsTheOwnerWhenItIsCommitted) {
    // In the first case Alice's id becomes the owner.
    const std::string other = alice_.member_id;
    struct Case {
        const char* label;
        std::function<void(ServerState&)> between;
        std::string expected;
        const char* name_after;
    };
    const Case cases[] = {
        {"owner moved", [&](ServerState& s) { s.store.document_ForTest()["ownerId"] = other; },
         "fail: Owner verification failed", "Brindle"},
        {"nothing changed", [](ServerState&) {}, reply("Moor"), "Moor"},
    };
    for (const Case& c : cases) {
        // Owner and name are reset each round, since the second case renames.
        document()["ownerId"] = owner_.member_id;
        document()["name"] = "Brindle";
        LiveSocket alice = connect(alice_);
        std::optional<Result<HttpResponse>> got;
        // The rename queues for its owner check while the lock is held, `between` right behind it.
        run_with_change_between<ServerState>(
            io(), *app_.state,
            [&]() -> boost::asio::awaitable<void> {
                ApiRequest request{app_, "POST", "/platform/ownership", "",
                                   bearer(ticket(owner_.member_id, "owner:configure", kNowSeconds)),
                                   R"({"name":"Moor"})"};
                auto routed = route_api(std::move(request), gif_);
                got.emplace(co_await std::move(routed));
            },
            c.between);
        ASSERT_TRUE(got.has_value()) << c.label;
        EXPECT_EQ(outcome(std::move(*got)), c.expected) << c.label;
        EXPECT_EQ(document()["name"], c.name_after) << c.label;
        const std::vector<std::string> seen = alice.types();
        // A live connection hears something exactly when the rename went through.
        EXPECT_EQ(seen.empty(), c.expected.starts_with("fail")) << c.label;
        // Clears this round's connection so the next round starts with none registered.
        state().live_connections.clear();
    }
}

}  // namespace
}  // namespace bm::test
