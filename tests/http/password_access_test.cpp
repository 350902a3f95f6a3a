// The server password: approvals, changes, both attempt windows, the two job permits and changes that race a
// running check.
#include <boost/asio/post.hpp>

#include "http/api_fixture.hpp"
#include "runtime/runtime.hpp"

namespace bm::test {
namespace {

// The password protect_with_password installs in most tests. The "wrong" case presents it with one
// trailing space and is refused, so matching is exact, with no trimming.
const std::string kPassword = "correct horse";

// Adds helpers to ApiFixture for the two password endpoints, for the per-member attempt table, and
// for a request that races a document change against a running password job.
class PasswordAccess : public ApiFixture {
protected:
    // Sends the body as compact JSON to POST /access as member m; the reply is checked through
    // outcome().
    Result<HttpResponse> present(const MemberIdentity& m, const Json& body) {
        return call_as(m, "POST", "/access", dump_compact(body));
    }
    // Works like present, but calls POST /access/password, where the owner changes the password.
    Result<HttpResponse> change(const MemberIdentity& m, const Json& body) {
        return call_as(m, "POST", "/access/password", dump_compact(body));
    }
    // Takes any JSON value, not only a string, so cases can send numbers or oversized text under
    // the "password" key.
    static Json with(const Json& password) { return Json{{"password", password}}; }

    // A member with no window reads as 0, so 0 covers both "never tried" and "not counted".
    std::uint32_t attempts_of(const MemberIdentity& m) {
        auto it = state().access_attempts.find(m.member_id);
        return it == state().access_attempts.end() ? 0 : it->second.count;
    }

    // Runs a request and, once its password job holds a permit (the lock is free then), changes the document
    // under the lock, as a concurrent request would.
    Result<HttpResponse> call_racing_job(const MemberIdentity& m, std::string path, const Json& body,
                                         std::function<void(Json&)> meanwhile) {
        // Stays empty until the routed request finishes; the watcher below stops waiting once it
        // is set.
        std::optional<Result<HttpResponse>> out;
        bool changed = false;
        // Both coroutines share one io_context that is run on this thread, so they interleave only
        // where one of them suspends.
        boost::asio::io_context& io = ApiFixture::io();
        ApiRequest request{app_, "POST", std::move(path), "", bearer(token(m)), dump_compact(body)};
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // request is captured by reference and moved here. It outlives the coroutine
                // because io.run() below returns before this function does.
                auto routed = route_api(std::move(request), gif_);
                out.emplace(co_await std::move(routed));
            },
            boost::asio::detached);
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // Re-posts itself each turn until the request has taken one of the two job
                // permits, seen as available() dropping from 2, or until the reply exists.
                while (!out && app_.password_checks->available() == 2)
                    co_await boost::asio::post(io, boost::asio::use_awaitable);
                if (out) co_return;  // the job ended before we saw it: the test fails below
                auto locked = co_await app_.state->lock();
                // Edits the stored document directly while the state lock is held, without going
                // through the API.
                meanwhile(locked->store.document_ForTest());
                changed = true;
            },
            boost::asio::detached);
        // restart() is needed because an io_context that ran out of work stays stopped, and
        // earlier calls in the same test may have run it.
        io.restart();
        io.run();
        // Fails the test if the watcher left through the early exit above instead of editing the
        // document.
        EXPECT_TRUE(changed) << "the change did not happen while the job ran";
        return std::move(*out);
    }

    Runtime runtime_{1, 2};  // the blocking pool the password jobs run on
};

// Expected outcomes, written as the status code followed by the compact JSON body. The 429 texts
// tell the member window (one minute) apart from the server window and the job permits.
const char* const kOk = R"(200 {"ok":true})";
const char* const kEnter = R"(401 {"error":"Enter the server password."})";
const char* const kIncorrect = R"(403 {"error":"Incorrect server password."})";
const char* const kMinute = R"(429 {"error":"Try again in one minute."})";
const char* const kBusyMinute = R"(429 {"error":"Server busy. Try again in one minute."})";
const char* const kBusyShortly = R"(429 {"error":"Server busy. Try again shortly."})";

// Members already in the approved map, and the owner, get 200 whatever they send. Nothing is
// counted, in either the member window or the server window.
TEST_F(PasswordAccess, MembersWhoAlreadyPassAreAnsweredOkWithoutCounting) {
    protect_with_password(kPassword);
    document()["access"]["approved"][bob_.member_id] = true;
    // Covers both a wrong password and a body with no password at all.
    for (const Json& body : {with("wrong"), Json::object()}) {
        EXPECT_EQ(outcome(present(bob_, body)), kOk);
        EXPECT_EQ(outcome(present(owner_, body)), kOk);
    }
    EXPECT_TRUE(state().access_attempts.empty());
    EXPECT_EQ(state().password_check_window.count, 0u);
}

TEST_F(PasswordAccess, PresentingThePassword) {
    protect_with_password(kPassword);
    LiveSocket owner = connect(owner_);
    struct Case {
        const char* label;
        Json body;
        std::string expected;
        std::uint32_t counted;
    };
    // Cases run in order and counted is cumulative. Malformed bodies get 401 and the 513-byte
    // password is refused, all without counting. From the 512-byte case on, each attempt adds one,
    // including the right one, which ends the count at 3.
    const Case cases[] = {
        {"no password", Json::object(), kEnter, 0},
        {"empty password", with(""), kEnter, 0},
        {"number", with(12345678), kEnter, 0},
        {"body not an object", Json::array({kPassword}), kEnter, 0},
        {"513 bytes", with(std::string(513, 'x')), "fail: Password too long", 0},
        {"512 bytes, wrong", with(std::string(512, 'x')), kIncorrect, 1},
        {"wrong", with("correct horse "), kIncorrect, 2},
        {"right", with(kPassword), kOk, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(present(alice_, c.body)), c.expected) << c.label;
        EXPECT_EQ(attempts_of(alice_), c.counted) << c.label;
    }
    // Only the member who gave the right password is added, with the value true.
    EXPECT_EQ(document()["access"]["approved"], Json({{alice_.member_id, true}}));
    // The approval leaves the revision unchanged: the change test below starts from the same
    // setup, and one change takes it to 4.
    EXPECT_EQ(document()["access"]["revision"], 3);
    // Approvals add no audit entry, unlike password changes.
    EXPECT_TRUE(document()["audit"].empty());
    EXPECT_TRUE(owner.types().empty());  // an approval sends no broadcast
    // A body that is not JSON at all makes the call fail instead of producing the 401 reply.
    EXPECT_FALSE(call("POST", "/access", {}, "not json").ok());
}

TEST_F(PasswordAccess, OwnerChangesFollowTheLengthRules) {
    // Eight sequences of four bytes each, 32 bytes in all. The case shows such input is accepted
    // and, further down, that it then matches when presented.
    const std::string emoji8 = [] {
        std::string s;
        for (int i = 0; i < 8; ++i) s += "\xF0\x9F\x98\x80";
        return s;
    }();
    struct Case {
        const char* label;
        const MemberIdentity* who;
        Json body;
        std::string expected;
    };
    // The owner check comes before the body checks, so the non-owner case fails on ownership even
    // with a valid password. Lengths 8 and 128 pass while 7 and 129 fail, so both ends of the
    // range are inclusive.
    const Case cases[] = {
        {"not the owner", &alice_, with(kPassword), "fail: Owner required"},
        {"no password key", &owner_, Json::object(), "fail: Password required"},
        {"number", &owner_, with(12345678), "fail: Password required"},
        {"7 characters", &owner_, with("1234567"), "fail: Use 8–128 characters"},
        {"129 characters", &owner_, with(std::string(129, 'p')), "fail: Use 8–128 characters"},
        {"8 characters", &owner_, with("12345678"), kOk},
        {"128 characters", &owner_, with(std::string(128, 'p')), kOk},
        {"eight four-byte emoji", &owner_, with(emoji8), kOk},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(change(*c.who, c.body)), c.expected) << c.label;
    // Three successful changes, starting with no password set, leave revision 3 and three audit
    // entries, one per change.
    EXPECT_EQ(document()["access"]["revision"], 3);
    EXPECT_EQ(document()["audit"].size(), 3u);
    // The newest entry is last; its time comes from the fixture's clock.
    EXPECT_EQ(document()["audit"][2], Json({{"action", "server.password.changed"},
                                            {"at", "2023-11-14T22:13:20.000Z"},
                                            {"userId", owner_.member_id}}));
    // The last password set is the one members must present.
    EXPECT_EQ(outcome(present(alice_, with(std::string(128, 'p')))), kIncorrect);
    // The emoji password, set last, is accepted, though the 128-character one set before it is
    // not.
    EXPECT_EQ(outcome(present(alice_, with(emoji8))), kOk);
}

// A change empties the approved map, so approvals granted under the old password stop counting.
TEST_F(PasswordAccess, AChangeRevokesApprovalsAndReachesConnectionsThatStillPass) {
    protect_with_password(kPassword);
    document()["access"]["approved"][alice_.member_id] = true;
    LiveSocket owner = connect(owner_);
    LiveSocket alice = connect(alice_);

    // The owner still passes, so the owner's socket receives a snapshot after the change, while
    // Alice's gets nothing.
    EXPECT_EQ(outcome(change(owner_, with("a new password"))), kOk);
    EXPECT_EQ(document()["access"]["approved"], Json::object());
    EXPECT_EQ(document()["access"]["revision"], 4);
    std::vector<Json> to_owner = drain(owner.receiver);
    ASSERT_FALSE(to_owner.empty());
    EXPECT_EQ(to_owner[0]["type"], "snapshot");
    EXPECT_TRUE(alice.types().empty());  // no longer approved: her socket closes at its next tick

    // Clearing the password lets everybody in again.
    EXPECT_EQ(outcome(change(owner_, with(""))), kOk);
    // Clearing stores an empty hash and raises the revision again, from 4 to 5. Alice, still
    // connected, passes once more and receives a snapshot.
    EXPECT_EQ(document()["access"],
              Json({{"approved", Json::object()}, {"passwordHash", ""}, {"revision", 5}}));
    EXPECT_EQ(alice.types().front(), "snapshot");
}

// Voice places are keyed by socket id; a change removes only the places of members who no longer
// pass.
TEST_F(PasswordAccess, AChangeEndsTheCallPlacesOfMembersWhoLostAccess) {
    const std::string call_room = "c1111111-1111-4111-8111-111111111111";
    protect_with_password(kPassword);
    document()["access"]["approved"][alice_.member_id] = true;
    // A single room of type call, in which both members are placed below.
    document()["rooms"] = Json::array({Json{{"id", call_room}, {"name", "voice"}, {"type", "call"},
                                            {"creatorId", owner_.member_id}, {"topic", ""},
                                            {"overwrites", Json::array()}}});
    LiveSocket owner = connect(owner_);
    LiveSocket alice = connect(alice_);
    // Seeds a granted place for each connection directly in the registry, without going through
    // any voice endpoint.
    for (auto [socket, member] : {std::pair{&owner, &owner_}, std::pair{&alice, &alice_}}) {
        VoiceParticipant place;
        place.user_id = member->member_id;
        place.room_id = call_room;
        place.session_id = "s-" + member->member_id.substr(3, 8);
        place.granted = true;
        state().voice_registry.participants[socket->id] = place;
    }

    EXPECT_EQ(outcome(change(owner_, with("a new password"))), kOk);
    EXPECT_TRUE(state().voice_registry.participants.contains(owner.id));
    EXPECT_FALSE(state().voice_registry.participants.contains(alice.id));
    // Alice's socket gets only the voiceEnded message and no snapshot, since she no longer passes.
    EXPECT_EQ(alice.types(), std::vector<std::string>({"voiceEnded"}));
}

TEST_F(PasswordAccess, MemberWindowAllowsFiveAttemptsPerMinute) {
    protect_with_password(kPassword);
    struct Case {
        const char* label;
        RateWindow seeded;
        std::string expected;
    };
    // Each case seeds Alice's window as {start, count} before one wrong attempt. Count 4 makes
    // this the fifth attempt, which is checked; count 5 at 59 s is refused. A start 60 s back has
    // expired, so the window restarts. A start 30 s ahead of the clock is still treated as inside
    // the window.
    const Case cases[] = {
        {"fifth attempt", {kNowSeconds - 59, 4}, kIncorrect},
        {"sixth attempt 59 s after the first", {kNowSeconds - 59, 5}, kMinute},
        {"window started 60 s ago", {kNowSeconds - 60, 5}, kIncorrect},
        {"window start ahead of the clock", {kNowSeconds + 30, 5}, kMinute},
    };
    for (const Case& c : cases) {
        state().access_attempts[alice_.member_id] = c.seeded;
        EXPECT_EQ(outcome(present(alice_, with("wrong password"))), c.expected) << c.label;
    }
    // Success does not reset the count: the owner's sixth change inside the minute is refused.
    state().access_attempts[owner_.member_id] = {kNowSeconds - 10, 5};
    // The window started 10 s ago with 5 already counted, so the sixth change in the minute gets
    // the member-window reply, even for the owner.
    EXPECT_EQ(outcome(change(owner_, with("another password"))), kMinute);
}

TEST_F(PasswordAccess, AtMost4096MembersHoldWindows) {
    protect_with_password(kPassword);
    // 4096 seeded windows plus Bob's make 4097; erasing one leaves exactly 4096, the full table.
    // All of them started 59 s ago.
    for (int i = 0; i < 4096; ++i) state().access_attempts["bm_member" + std::to_string(i)] = {kNowSeconds - 59, 1};
    state().access_attempts[bob_.member_id] = {kNowSeconds - 59, 1};
    state().access_attempts.erase("bm_member0");
    // Alice holds no window and the table is full, so she is refused before her password is
    // checked.
    EXPECT_EQ(outcome(present(alice_, with("wrong password"))), kMinute);
    EXPECT_EQ(outcome(present(bob_, with("wrong password"))), kIncorrect);  // already holds one

    // Windows older than a minute are dropped when the next request looks.
    clock_.advance(std::chrono::seconds(1));
    // One second later every seeded window, Bob's included, is 60 s old and is dropped. Alice gets
    // a new window and is the only entry left.
    EXPECT_EQ(outcome(present(alice_, with("wrong password"))), kIncorrect);
    EXPECT_EQ(state().access_attempts.size(), 1u);
}

TEST_F(PasswordAccess, ServerWindowAllowsSixtyChecksPerMinute) {
    protect_with_password(kPassword);
    // Sixty server-wide checks were already made 59 s ago, so the server window is full.
    state().password_check_window = {kNowSeconds - 59, 60};
    // Refused with the server-busy text even though the password is right.
    EXPECT_EQ(outcome(present(alice_, with(kPassword))), kBusyMinute);
    EXPECT_EQ(attempts_of(alice_), 1u);  // still counted in the member's own window
    EXPECT_EQ(state().password_check_window.count, 60u);

    // At 60 s old the window has expired: the check runs, and the window restarts at now with a
    // count of 1.
    state().password_check_window = {kNowSeconds - 60, 60};
    EXPECT_EQ(outcome(present(alice_, with(kPassword))), kOk);
    EXPECT_EQ(state().password_check_window.start, kNowSeconds);
    EXPECT_EQ(state().password_check_window.count, 1u);
}

TEST_F(PasswordAccess, TheOwnersChangesStayOutOfTheFullServerWindow) {
    protect_with_password(kPassword);
    // The server window is full, yet both changes below go through.
    state().password_check_window = {kNowSeconds - 1, 60};
    EXPECT_EQ(outcome(change(owner_, with("brand new password"))), kOk);
    EXPECT_EQ(outcome(change(owner_, with(""))), kOk);
    EXPECT_EQ(state().password_check_window.count, 60u);  // neither counted
    EXPECT_EQ(attempts_of(owner_), 2u);                   // the owner's own window still counts
    // Two changes so far plus three more make five in the owner's own window, so the sixth is
    // refused with the one-minute reply.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(change(owner_, with(""))), kOk);
    EXPECT_EQ(outcome(change(owner_, with(""))), kMinute);
}

TEST_F(PasswordAccess, AThirdJobIsRefusedAtOnce) {
    protect_with_password(kPassword);
    // Takes both job permits by hand, so no password job can start.
    std::optional<Permit> a = app_.password_checks->try_acquire();
    std::optional<Permit> b = app_.password_checks->try_acquire();
    // Refused at once with the busy-shortly reply, yet the attempt still counts in Alice's window.
    EXPECT_EQ(outcome(present(alice_, with(kPassword))), kBusyShortly);
    EXPECT_EQ(attempts_of(alice_), 1u);
    // Releases one permit; a still holds the other, which is why one permit remains free
    // afterwards.
    b.reset();
    EXPECT_EQ(outcome(present(alice_, with(kPassword))), kOk);
    // The job's permit is back by the time the reply is: an immediate next attempt finds it free.
    EXPECT_EQ(app_.password_checks->available(), 1u);
}

TEST_F(PasswordAccess, ChangesDuringARunningJobInvalidateItsResult) {
    protect_with_password(kPassword);
    // Raising the revision while Alice's check runs makes the route discard its result, so she is
    // not approved.
    EXPECT_EQ(outcome(call_racing_job(alice_, "/access", with(kPassword),
                                      [](Json& d) { d["access"]["revision"] = 4; })),
              "fail: Access changed. Try again.");
    EXPECT_EQ(document()["access"]["approved"], Json::object());

    // Handing ownership to Bob during the owner's change job makes the change fail. The revision
    // stays at the 4 written by the first race, showing the change did not apply.
    EXPECT_EQ(outcome(call_racing_job(owner_, "/access/password", with("brand new password"),
                                      [&](Json& d) { d["ownerId"] = bob_.member_id; })),
              "fail: Owner changed");
    EXPECT_EQ(document()["access"]["revision"], 4);
}

TEST_F(PasswordAccess, LimitsOfTheAccessRecord) {
    protect_with_password(kPassword);
    Json approved = Json::object();
    // Ten thousand approvals fill the list. Alice's right password is then refused, though the
    // attempt is still counted.
    for (int i = 0; i < 10000; ++i) approved["bm_member" + std::to_string(i)] = true;
    document()["access"]["approved"] = approved;
    EXPECT_EQ(outcome(present(alice_, with(kPassword))), "fail: Access list full");
    EXPECT_EQ(attempts_of(alice_), 1u);

    // A revision that cannot grow any more is refused rather than wrapped.
    document()["access"]["revision"] = std::numeric_limits<std::uint64_t>::max();
    // The whole document is copied so the check below can show the refused change wrote nothing:
    // not the hash, not the approvals, not the audit.
    const Json before = document();
    EXPECT_EQ(outcome(change(owner_, with("a new password"))), "fail: Invalid access state");
    EXPECT_EQ(document(), before);
}

}  // namespace
}  // namespace bm::test
