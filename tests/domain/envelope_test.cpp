/*
 * Drives apply_envelope against the shared fixture's community and checks several things: which
 * refusal sentence a malformed or forbidden command meets first, and the encrypted-membership
 * order of init, join, commit and message in a chat room. It also covers the exact event stored
 * for an accepted command, how a reused event id is answered, how a room's sequence is derived and
 * the refusal when the document's events are not a list. Commands are built with envelope() and
 * sent through send(), which flattens the Result into an Outcome. An accepted envelope appends one
 * entry to the fixture's EventLog; a refusal leaves both document and log as they were.
 */
#include "domain/envelope.hpp"

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "domain/dispatch_test_fixture.hpp"

namespace bm::testing {
namespace {

// Event ids used by tests that need only one or two envelopes.
constexpr const char* kEvent1 = "e0000000-0000-4000-8000-000000000001";
constexpr const char* kEvent2 = "e0000000-0000-4000-8000-000000000002";

// A valid command of the given kind in the general room; `extra` adds or replaces keys.
Json envelope(std::string_view id, std::string_view kind, const Json& extra = Json::object(),
              std::string_view room = kGeneral) {
    // The default payload is short valid text, so only the patched or removed keys decide whether
    // the command is refused.
    Json command = {{"type", "envelope"}, {"id", id}, {"roomId", room}, {"kind", kind}, {"data", "QUJD"}};
    if (extra.is_object()) command.update(extra);  // `{}` in a table reads as null
    return command;
}

// Sends one envelope and returns the stored event's sequence, or the refusal sentence.
struct Outcome {
    bool ok = false;
    std::string sentence;
    // The stored event on success; null on refusal.
    Json event;
};

// Uses the fixture's clock, index and log, so several sends through one CommandEnv share sequences
// and stored events; on refusal only the error message is kept.
Outcome send(Json& document, std::string_view actor, const Json& command, CommandEnv& env) {
    Result<Json> result = apply_envelope(document, actor, command, env.clock, env.index, env.log);
    if (!result) return {false, result.error().message, nullptr};
    return {true, "", *result};
}

// Each case starts from a fresh env and community, patches a default message envelope for the
// general room, removes keys, and expects one exact sentence. The "before" labels fix the check
// order: a null welcome is reported although targetId is also bad, so welcome is checked first.
TEST(Envelope, RefusesMalformedOrForbiddenCommandsInCheckOrder) {
    struct Case {
        const char* label;
        Json patch;
        std::vector<std::string> remove;
        const char* actor;
        std::string sentence;
    };
    // 180001 characters, one more than PayloadAtItsLimitIsAccepted shows is still accepted for
    // data and welcome.
    const std::string long_payload(180001, 'A');
    // A text target of 101 bytes, which the cases below expect to be refused.
    const std::string long_target(101, 'b');
    // An upper-case room id is not found, so room ids are matched exactly. A pin from Dave passes
    // the write check and fails only on the missing init, so pinning needs no sendMessages right.
    // An unknown actor is stopped at the view check. A well-formed message is still refused until
    // the room has been initialised.
    const std::vector<Case> cases = {
        {"welcome null, before a bad target", {{"welcome", nullptr}, {"targetId", 5}}, {}, kAlice, "Invalid welcome"},
        {"welcome empty", {{"welcome", ""}}, {}, kAlice, "Invalid welcome"},
        {"welcome outside base64", {{"welcome", "ab.c"}}, {}, kAlice, "Invalid welcome"},
        {"welcome too long", {{"welcome", long_payload}}, {}, kAlice, "Invalid welcome"},
        {"target not text, before the room id", {{"targetId", 5}}, {"roomId"}, kAlice, "Invalid target"},
        {"target of 101 bytes", {{"targetId", long_target}}, {}, kAlice, "Invalid target"},
        {"room id missing, before the event id", {}, {"roomId", "id"}, kAlice, "Invalid roomId"},
        {"room id of 35 characters", {{"roomId", std::string(kGeneral).substr(1)}}, {}, kAlice, "Invalid roomId"},
        {"room id not a UUID", {{"roomId", std::string(36, 'x')}}, {}, kAlice, "invalid character: found `x` at 0"},
        {"event id missing, before the payload", {}, {"id", "data"}, kAlice, "Invalid id"},
        {"payload missing", {}, {"data"}, kAlice, "Invalid data"},
        {"payload of blanks", {{"data", "   "}}, {}, kAlice, "Invalid data"},
        {"payload too long", {{"data", long_payload}}, {}, kAlice, "Invalid data"},
        {"payload with an inner blank", {{"data", "QU JD"}}, {}, kAlice, "Invalid encrypted envelope"},
        {"payload outside base64, before the room", {{"data", "QUJD-"}, {"roomId", kLounge}}, {}, kAlice,
         "Invalid encrypted envelope"},
        {"call room", {{"roomId", kLounge}}, {}, kAlice, "Chat room not found"},
        {"unknown room", {{"roomId", "b1111111-1111-4111-8111-111111111111"}}, {}, kAlice, "Chat room not found"},
        {"room id in upper case", {{"roomId", "A1111111-1111-4111-8111-111111111111"}}, {}, kAlice,
         "Chat room not found"},
        {"hidden room, before the kind", {{"kind", "bogus"}}, {}, kEve, "View channel permission required"},
        {"stranger sees nothing", {}, {}, "bm_stranger", "View channel permission required"},
        {"kind in another case", {{"kind", "Message"}}, {}, kAlice, "Invalid envelope kind"},
        {"kind not text", {{"kind", 5}}, {}, kAlice, "Invalid envelope kind"},
        {"kind missing", {}, {"kind"}, kAlice, "Invalid envelope kind"},
        {"message without the right to write", {}, {}, kDave, "Send messages permission required"},
        {"react without the right to write", {{"kind", "action"}, {"action", {{"type", "react"}}}}, {}, kDave,
         "Send messages permission required"},
        {"pin needs no right to write", {{"kind", "action"}, {"action", {{"type", "pin"}}}}, {}, kDave,
         "Join the encrypted room first"},
        {"message before the room is initialised", {}, {}, kAlice, "Join the encrypted room first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CommandEnv env;
        Json document = community();
        Json command = envelope(kEvent1, "message", c.patch);
        // Keys are removed after the patch is applied, so a removal wins over the default
        // envelope's value.
        for (const std::string& key : c.remove) command.erase(key);
        Outcome outcome = send(document, c.actor, command, env);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.sentence, c.sentence);
        // The document is passed by reference, so it is compared with a fresh community() to prove
        // a refusal left it unchanged.
        EXPECT_TRUE(json_equal(document, community())) << "a refused envelope changed the document";
        EXPECT_TRUE(env.log.empty()) << "a refused envelope was stored";
    }
}

// One chat room's encrypted membership, step by step: each step's sequence number or refusal.
TEST(Envelope, MembershipFlowFromInitToMessages) {
    struct Step {
        const char* actor;
        Json command;
        std::variant<std::uint64_t, std::string> expected;  // the stored sequence, or the refusal
    };
    // Every step gets its own event id so that no step is answered as a repeat of an earlier one.
    auto id = [](int n) {
        std::string tail = std::to_string(n);
        return "f0000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
    };
    const Json welcome = {{"welcome", "V2VsY29tZQ=="}};
    // The extra keys of a commit: the welcome plus the member being admitted.
    auto commit_for = [&](const char* target) {
        Json extra = welcome;
        extra["targetId"] = target;
        return extra;
    };
    // Trace: Bob's join fails before init. Alice, the room's creator, inits as sequence 1; a
    // second init fails, and the creator cannot join. A commit for Bob fails until Bob joins (2);
    // Carol joins (3). Commits fail when sent by a non-creator, when the welcome or target is
    // missing, and when the target (Eve, Alice, empty) has no join. The commit for Bob is 4; a
    // second one fails. Bob then writes (5) but cannot join again.
    const std::vector<Step> steps = {
        {kBob, envelope(id(1), "join"), std::string("Cannot request room keys")},
        {kAlice, envelope(id(2), "message"), std::string("Join the encrypted room first")},
        {kBob, envelope(id(3), "init"), std::string("Only the room creator can initialize encryption once")},
        {kAlice, envelope(id(4), "init"), std::uint64_t{1}},
        {kAlice, envelope(id(5), "init"), std::string("Only the room creator can initialize encryption once")},
        {kAlice, envelope(id(6), "join"), std::string("Cannot request room keys")},
        {kAlice, envelope(id(7), "commit", commit_for(kBob)), std::string("Invalid membership commit")},
        {kBob, envelope(id(8), "message"), std::string("Join the encrypted room first")},
        {kBob, envelope(id(9), "join"), std::uint64_t{2}},
        {kCarol, envelope(id(10), "join"), std::uint64_t{3}},
        {kBob, envelope(id(11), "commit", commit_for(kCarol)), std::string("Invalid membership commit")},
        {kAlice, envelope(id(12), "commit", {{"targetId", kBob}}), std::string("Invalid membership commit")},
        {kAlice, envelope(id(13), "commit", commit_for(kEve)), std::string("Invalid membership commit")},
        {kAlice, envelope(id(14), "commit", commit_for(kAlice)), std::string("Invalid membership commit")},
        {kAlice, envelope(id(15), "commit", welcome), std::string("Invalid membership commit")},
        {kAlice, envelope(id(16), "commit", commit_for("")), std::string("Invalid membership commit")},
        {kAlice, envelope(id(17), "commit", commit_for(kBob)), std::uint64_t{4}},
        {kAlice, envelope(id(18), "commit", commit_for(kBob)), std::string("Invalid membership commit")},
        {kBob, envelope(id(19), "message"), std::uint64_t{5}},
        {kBob, envelope(id(20), "join"), std::string("Cannot request room keys")},
        {kBob, envelope(id(21), "message", {{"targetId", kCarol}}), std::string("Unexpected membership fields")},
        {kBob, envelope(id(22), "message", welcome), std::string("Unexpected membership fields")},
        {kCarol, envelope(id(23), "join", {{"targetId", kCarol}}), std::string("Unexpected membership fields")},
        {kBob, envelope(id(24), "message", {{"action", {{"type", "pin"}}}}), std::string("Unexpected message action")},
        {kAlice, envelope(id(25), "commit", [&] {
             // The commit for Carol is otherwise valid, since Carol has joined, so only the action
             // causes the refusal.
             Json extra = commit_for(kCarol);
             extra["action"] = {{"type", "react"}};
             return extra;
         }()),
         std::string("Unexpected message action")},
        {kCarol, envelope(id(26), "message"), std::string("Join the encrypted room first")},
        // A join stays valid: the creator may admit its sender at any later time.
        {kAlice, envelope(id(27), "commit", commit_for(kCarol)), std::uint64_t{6}},
        {kCarol, envelope(id(28), "message"), std::uint64_t{7}},
        // Another room keeps its own count.
        {kOwner, envelope(id(29), "init", {}, kNotes), std::uint64_t{1}},
        {kBob, envelope(id(30), "message", {}, kNotes), std::string("Join the encrypted room first")},
        {kAlice, envelope(id(31), "message"), std::uint64_t{8}},
    };
    // A single env and document serve every step, so each step sees the events stored by the
    // earlier ones.
    CommandEnv env;
    Json document = community();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        // The log size before the step shows that a refusal stores nothing and a success stores
        // exactly one entry.
        const std::size_t before = env.log.size();
        Outcome outcome = send(document, step.actor, step.command, env);
        if (const auto* sequence = std::get_if<std::uint64_t>(&step.expected)) {
            ASSERT_TRUE(outcome.ok) << outcome.sentence;
            EXPECT_TRUE(json_equal(outcome.event["sequence"], Json(*sequence))) << outcome.event["sequence"];
            EXPECT_EQ(env.log.size(), before + 1);
            // The returned event must be the entry just appended to the log.
            EXPECT_TRUE(json_equal(env.last_event(), outcome.event));
        } else {
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.sentence, std::get<std::string>(step.expected));
            EXPECT_EQ(env.log.size(), before);
        }
    }
}

TEST(Envelope, StoresTheEventAsSentAndTrimmed) {
    CommandEnv env;
    Json document = community();
    // The upper-case event id is stored as sent, while an upper-case room id is not found (see the
    // first test).
    const std::string upper_id = "E0000000-0000-4000-8000-00000000000A";
    // Both id and data carry surrounding blanks, and the expected event below has them trimmed.
    Json init = envelope("  " + upper_id + " ", "init", {{"data", "  QUJD\n"}});
    Outcome stored = send(document, kAlice, init, env);
    ASSERT_TRUE(stored.ok) << stored.sentence;
    // The command's keys with trimmed id and data, plus senderId, the room's sequence and
    // createdAt from the fixture's fixed clock.
    const Json expected = parse(R"({"type": "envelope", "id": "E0000000-0000-4000-8000-00000000000A",
        "roomId": "a1111111-1111-4111-8111-111111111111", "kind": "init", "data": "QUJD",
        "senderId": "bm_alice", "sequence": 1, "createdAt": "2025-03-04T05:06:07.089Z"})");
    EXPECT_TRUE(json_equal(stored.event, expected)) << stored.event.dump();
    EXPECT_TRUE(stored.event["sequence"].is_number_unsigned());

    // Bob joins (sequence 2), so the commit below has a joined member to admit.
    ASSERT_TRUE(send(document, kBob, envelope(kEvent1, "join"), env).ok);
    Outcome commit = send(document, kAlice,
                          envelope(kEvent2, "commit", {{"targetId", kBob}, {"welcome", "  V2VsY29tZQ== "}}),
                          env);
    // A commit's welcome is not trimmed: a blank is outside the alphabet.
    EXPECT_FALSE(commit.ok);
    EXPECT_EQ(commit.sentence, "Invalid welcome");
    // kEvent2 is reused: the refused commit stored nothing, so the id is still free.
    commit = send(document, kAlice, envelope(kEvent2, "commit", {{"targetId", kBob}, {"welcome", "V2Vs"}}),
                  env);
    ASSERT_TRUE(commit.ok) << commit.sentence;
    EXPECT_EQ(commit.event["targetId"], kBob);
    EXPECT_EQ(commit.event["welcome"], "V2Vs");
    // A commit sent without an action stores no action key.
    EXPECT_FALSE(commit.event.contains("action"));

    // An action keeps every key it was sent with.
    ASSERT_TRUE(send(document, kBob, envelope("e0000000-0000-4000-8000-000000000003", "message"), env).ok);
    // Keys beyond type and targetId, including a nested object, must come back unchanged.
    const Json action = {{"type", "react"}, {"targetId", "e0000000-0000-4000-8000-000000000003"},
                         {"active", true}, {"emoji", "\xF0\x9F\x91\x8D"}, {"client", {{"note", 1}}}};
    Outcome reacted =
        send(document, kAlice, envelope("e0000000-0000-4000-8000-000000000004", "action", {{"action", action}}),
             env);
    ASSERT_TRUE(reacted.ok) << reacted.sentence;
    EXPECT_TRUE(json_equal(reacted.event["action"], action));
    // The action's targetId stays inside action; the stored event gets no top-level targetId.
    EXPECT_FALSE(reacted.event.contains("targetId"));
    // init 1, join 2, commit 3, message 4, so the reaction is 5; the refused commit took no
    // number.
    EXPECT_EQ(reacted.event["sequence"], 5u);
}

// 180000 characters are accepted for the payload and for a commit's welcome; the first test
// refuses 180001.
TEST(Envelope, PayloadAtItsLimitIsAccepted) {
    CommandEnv env;
    Json document = community();
    Outcome stored = send(document, kAlice, envelope(kEvent1, "init", {{"data", std::string(180000, 'A')}}), env);
    ASSERT_TRUE(stored.ok) << stored.sentence;
    ASSERT_TRUE(send(document, kBob, envelope(kEvent2, "join"), env).ok);
    Outcome commit = send(document, kAlice,
                          envelope("e0000000-0000-4000-8000-000000000003", "commit",
                                   {{"targetId", kBob}, {"welcome", std::string(180000, '=')}}),
                          env);
    EXPECT_TRUE(commit.ok) << commit.sentence;
}

TEST(Envelope, RepeatsReturnTheStoredEventAndOtherReusesAreRefused) {
    struct Case {
        const char* label;
        const char* actor;
        Json command;
        bool repeat;  // true: the stored event comes back; false: "Message ID already used"
    };
    // A repeat must match the stored event on sender, kind, room, untrimmed data and any key the
    // event copies, such as targetId. A key the event never stores (note) is ignored. A repeated
    // init is answered with the stored event, although a fresh second init is refused.
    const std::vector<Case> cases = {
        {"same envelope again", kAlice, envelope(kEvent2, "message"), true},
        {"a repeated init skips the membership rules", kAlice, envelope(kEvent1, "init"), true},
        {"another payload", kAlice, envelope(kEvent2, "message", {{"data", "QUJE"}}), false},
        {"padded payload is compared untrimmed", kAlice, envelope(kEvent2, "message", {{"data", " QUJD"}}), false},
        {"another sender", kBob, envelope(kEvent2, "message"), false},
        {"another kind", kAlice, envelope(kEvent2, "join"), false},
        {"another room", kAlice, envelope(kEvent2, "message", {}, kNotes), false},
        {"an extra key that the event copies", kAlice, envelope(kEvent2, "message", {{"targetId", ""}}), false},
        {"a key the event does not copy", kAlice, envelope(kEvent2, "message", {{"note", "x"}}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CommandEnv env;
        Json document = community();
        // Entry 0 is the init and entry 1 the message with kEvent2.
        ASSERT_TRUE(send(document, kAlice, envelope(kEvent1, "init"), env).ok);
        Outcome first = send(document, kAlice, envelope(kEvent2, "message"), env);
        ASSERT_TRUE(first.ok);
        // The clock moves by five seconds, so a repeat that rebuilt the event would show a new
        // createdAt.
        env.clock.advance(std::chrono::milliseconds(5000));
        const Json before = document;
        const EventLog logged = env.log;
        Outcome again = send(document, c.actor, c.command, env);
        if (c.repeat) {
            ASSERT_TRUE(again.ok) << again.sentence;
            // A repeated init returns entry 0; every other repeat returns entry 1.
            const Json stored = env.log.entry_at(json_equal(c.command["kind"], Json("init")) ? 0 : 1);
            EXPECT_TRUE(json_equal(again.event, stored));
            // createdAt stays the original time, not the advanced clock.
            EXPECT_EQ(again.event["createdAt"], kNowText);
        } else {
            EXPECT_FALSE(again.ok);
            EXPECT_EQ(again.sentence, "Message ID already used");
        }
        EXPECT_TRUE(json_equal(document, before)) << "a repeat or reuse changed the document";
        // The whole log is compared with its copy, so a repeat may neither add nor alter entries.
        EXPECT_EQ(env.log, logged) << "a repeat or reuse was stored";
    }
}

TEST(Envelope, SequenceFollowsTheRoomsLastEvent) {
    struct Case {
        const char* label;
        Json last_sequence;
        std::uint64_t expected;
    };
    // Only a non-negative integer counts as the last sequence: 41, unsigned or signed, gives 42. A
    // negative, fractional, text or missing sequence restarts at 1. The largest uint64 also
    // restarts at 1, so the count never wraps to 0.
    const std::vector<Case> cases = {
        {"unsigned", Json(41u), 42},
        {"signed kind but not negative", Json(std::int64_t{41}), 42},
        {"negative", Json(-3), 1},
        {"fraction", Json(4.0), 1},
        {"text", Json("41"), 1},
        {"missing", Json(), 1},
        {"largest unsigned", Json(std::numeric_limits<std::uint64_t>::max()), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CommandEnv env;
        Json document = community();
        // Another room's later event does not count; the general room's last event does.
        Json init = {{"type", "envelope"}, {"id", kEvent1}, {"roomId", kGeneral}, {"kind", "init"},
                     {"data", "QUJD"}, {"senderId", kAlice}, {"createdAt", kNowText}};
        if (!c.last_sequence.is_null()) init["sequence"] = c.last_sequence;
        // Entries go straight into the log, bypassing apply_envelope, so odd sequences can be
        // planted. The notes room's 900 comes later in the log but belongs to another room, so it
        // must not count.
        env.log.append(init);
        env.log.append({{"type", "envelope"}, {"id", "e0000000-0000-4000-8000-0000000000ff"},
                                      {"roomId", kNotes}, {"kind", "init"}, {"data", "QUJD"},
                                      {"senderId", kOwner}, {"sequence", 900u}, {"createdAt", kNowText}});
        Outcome stored = send(document, kAlice, envelope(kEvent2, "message"), env);
        ASSERT_TRUE(stored.ok) << stored.sentence;
        EXPECT_TRUE(stored.event["sequence"].is_number_unsigned());
        EXPECT_EQ(stored.event["sequence"].get<std::uint64_t>(), c.expected);
    }
}

// A missing, object or text events key refuses a valid init, although the stored events themselves
// live in the log.
TEST(Envelope, EventsThatAreNotAListRefuseTheCommand) {
    for (const Json& events : {Json(), Json::object(), Json("x")}) {
        SCOPED_TRACE(events.dump());
        CommandEnv env;
        Json document = community();
        if (events.is_null()) {
            document.erase("events");
        } else {
            document["events"] = events;
        }
        Outcome outcome = send(document, kAlice, envelope(kEvent1, "init"), env);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.sentence, "Invalid state: events");
    }
}

}  // namespace
}  // namespace bm::testing
