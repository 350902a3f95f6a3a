/*
 * Tests dispatch_command from outside. Each case starts from a fresh CommandEnv and a document
 * built by the fixture's community() or the local unclaimed(). It sends one command as a given
 * actor through run(), then checks the accept-or-refuse result with expect_outcome and inspects
 * the document for the expected changes. The tables of cases pin down the order of checks, because
 * the first failing check decides the refusal sentence. They also pin down that a refusal leaves
 * the document as it was, and that each successful non-envelope command appends exactly one audit
 * entry under its own type.
 */
#include "domain/dispatch.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/dispatch_test_fixture.hpp"

namespace bm::testing {
namespace {

// Setup code that the claim cases submit. The "right code" case shows it matches kOwnerCodeHash as
// stored by unclaimed(), and its 15-character prefix is refused as too short.
constexpr const char* kOwnerCode = "brindle-owner-code-0001";
// Stored setup hash as 64 hex digits. Cases cut it to 62 digits, add "00", or upper-case it, to
// show that a length mismatch fails the comparison while letter case does not.
constexpr const char* kOwnerCodeHash = "a5c67e334791ef580f30aa610d8d63476a0993f2f7c6c52ae19fc78bc434c121";
// Marker for expect_outcome: any failure with a non-empty sentence passes, since the wording comes
// from a parser whose messages these tests do not fix.
constexpr const char* kAnyFailure = "*";  // a refusal whose sentence comes from a shared parser

// Flattened dispatch result: on failure only `sentence` is set; on success `value` holds whatever
// the command returned, which here is only an envelope's event.
struct Outcome {
    bool ok = false;
    std::string sentence;
    std::optional<Json> value;
};

// Runs the command against `document` in place, so callers snapshot the document beforehand when
// they want to compare. The error message becomes the sentence, and a success keeps the optional
// return value.
Outcome run(Json& document, std::string_view actor, const Json& command, CommandEnv& env) {
    Result<std::optional<Json>> result = dispatch_command(document, actor, command, env.env);
    if (!result) return {false, result.error().message, std::nullopt};
    return {true, "", *result};
}

// Checks a refusal (or success when `sentence` is empty) and that a refusal left the document alone.
void expect_outcome(const Outcome& outcome, const std::string& sentence) {
    // An empty sentence means success is expected; if it fails, the refusal sentence is printed to
    // explain why. The unchanged-document check is done by each caller against its own copy.
    if (sentence.empty()) {
        EXPECT_TRUE(outcome.ok) << outcome.sentence;
    } else if (sentence == kAnyFailure) {
        EXPECT_FALSE(outcome.ok);
        EXPECT_FALSE(outcome.sentence.empty());
    } else {
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.sentence, sentence);
    }
}

// A community waiting to be claimed: no owner, a setup hash that kOwnerCode matches, and no rooms.
// The audit keeps community()'s empty list, so a claim's entry is the only one.
Json unclaimed() {
    Json document = community();
    document["ownerId"] = nullptr;
    document["setupHash"] = kOwnerCodeHash;
    document["rooms"] = Json::array();
    return document;
}

// Expected shape of one audit record, with the fixture's kNowText as its time. Tests using it
// therefore leave the clock where CommandEnv starts it.
Json audit_entry(std::string_view action, std::string_view actor) {
    return {{"action", action}, {"userId", actor}, {"at", kNowText}};
}

// The request ID is validated before the command type. For example, a null ID with the unknown
// type "noSuchCommand" still yields "Invalid request ID" and not "Unsupported command".
TEST(Dispatch, RequestIdIsCheckedBeforeTheType) {
    struct Case {
        const char* label;
        Json request_id;
        const char* type;
        std::string sentence;
    };
    // Non-text IDs get one fixed sentence, while text IDs go to a UUID parser whose own message is
    // returned. Padding is refused, but the hyphenated, upper-case, 32-digit, braced and URN forms
    // all pass.
    const std::vector<Case> cases = {
        {"null", nullptr, "noSuchCommand", "Invalid request ID"},
        {"number", 5, "noSuchCommand", "Invalid request ID"},
        {"object", Json::object(), "updateServer", "Invalid request ID"},
        {"not a UUID", std::string(36, 'x'), "noSuchCommand", "invalid character: found `x` at 0"},
        {"too few groups", std::string(36, 'a'), "updateServer", "invalid group count: expected 5, found 1"},
        {"blank around a UUID", " 0f8fad5b-d9cb-469f-a165-70867728950e ", "updateServer", kAnyFailure},
        {"hyphenated", "0f8fad5b-d9cb-469f-a165-70867728950e", "updateServer", ""},
        {"upper case", "0F8FAD5B-D9CB-469F-A165-70867728950E", "updateServer", ""},
        {"32 digits", "0f8fad5bd9cb469fa16570867728950e", "updateServer", ""},
        {"braced", "{0f8fad5b-d9cb-469f-a165-70867728950e}", "updateServer", ""},
        {"URN with an upper-case prefix", "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", "updateServer", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CommandEnv env;
        Json document = community();
        const Json command = {{"type", c.type}, {"requestId", c.request_id}, {"name", "Renamed"}};
        const Outcome outcome = run(document, kOwner, command, env);
        expect_outcome(outcome, c.sentence);
        // "Brindle" is community()'s name, so the rename appears only when the case expects
        // success.
        EXPECT_EQ(document["name"], c.sentence.empty() ? "Renamed" : "Brindle");
    }
}

// None of these commands has a request ID, and claims in later tests succeed without one. So an
// absent ID passes, and each of these reaches the type check. A non-object, a non-text type, a
// different letter case, a trailing blank and an unhandled name all give the same sentence.
TEST(Dispatch, UnknownCommandsAreUnsupported) {
    const std::vector<Json> commands = {
        Json::array({"claim"}),
        Json("claim"),
        Json(),
        Json::object(),
        {{"type", 5}},
        {{"type", nullptr}},
        {{"type", "Claim"}},
        {{"type", "claim "}},
        {{"type", "voiceJoin"}},
    };
    for (const Json& command : commands) {
        SCOPED_TRACE(command.dump());
        CommandEnv env;
        Json document = unclaimed();
        expect_outcome(run(document, kAlice, command, env), "Unsupported command");
        // Compared against a fresh unclaimed() rather than a snapshot, since nothing may change on
        // refusal.
        EXPECT_TRUE(json_equal(document, unclaimed()));
    }
}

// The claim checks run in this order: setup state (owner absent or null, hash a non-empty text),
// then secret shape, then hash comparison, then rooms and audit shape. For example, a false owner
// with the invalid secret "short" gives "already complete", which proves the state check comes
// first.
TEST(Dispatch, ClaimChecksInOrder) {
    struct Case {
        const char* label;
        // Merged with update(), so only the listed keys change; `remove` then deletes keys so that
        // absent can be told apart from null.
        Json patch;  // document keys to replace; null removes the key when `remove` is set
        std::vector<std::string> remove;
        Json secret;
        std::string sentence;
    };
    const std::string code = kOwnerCode;
    std::string upper_hash = kOwnerCodeHash;
    // Upper-cased copy of the stored hash, showing that the hex comparison ignores letter case.
    for (char& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Case> cases = {
        {"right code", Json::object(), {}, code, ""},
        {"code with blanks and a line feed", Json::object(), {}, "  " + code + " \n", ""},
        {"stored hash in upper case", {{"setupHash", upper_hash}}, {}, code, ""},
        {"owner key absent reads as null", Json::object(), {"ownerId"}, code, ""},
        {"already claimed", {{"ownerId", kOwner}}, {}, code, "Server setup is already complete"},
        {"owner is the empty text", {{"ownerId", ""}}, {}, code, "Server setup is already complete"},
        {"owner is not a text", {{"ownerId", false}}, {}, "short", "Server setup is already complete"},
        {"hash is the empty text", {{"setupHash", ""}}, {}, code, "Server setup is already complete"},
        {"hash is null", {{"setupHash", nullptr}}, {}, code, "Server setup is already complete"},
        {"hash is absent", Json::object(), {"setupHash"}, code, "Server setup is already complete"},
        {"hash is not a text", {{"setupHash", 7}}, {}, code, "Server setup is already complete"},
        {"code of 15 characters", Json::object(), {}, code.substr(0, 15), "Invalid secret"},
        {"code of 257 characters", Json::object(), {}, std::string(257, 'c'), "Invalid secret"},
        {"code missing", Json::object(), {}, Json(), "Invalid secret"},
        {"code not a text", Json::object(), {}, 1234567890123456789, "Invalid secret"},
        {"stored hash not hexadecimal", {{"setupHash", std::string(64, 'z')}}, {}, code, kAnyFailure},
        {"wrong code", Json::object(), {}, code + "x", "Invalid setup code"},
        {"stored hash of 31 bytes", {{"setupHash", std::string(kOwnerCodeHash).substr(0, 62)}}, {}, code,
         "Invalid setup code"},
        {"stored hash with a byte more", {{"setupHash", std::string(kOwnerCodeHash) + "00"}}, {}, code,
         "Invalid setup code"},
        {"rooms not a list", {{"rooms", Json::object()}}, {}, code, "Invalid state: rooms"},
        {"audit not a list", {{"audit", "x"}}, {}, code, "Invalid state: audit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CommandEnv env;
        Json document = unclaimed();
        document.update(c.patch);
        for (const std::string& key : c.remove) document.erase(key);
        const Json before = document;
        Json command = {{"type", "claim"}};
        // A null secret in the table means the key is left out of the command altogether.
        if (!c.secret.is_null()) command["secret"] = c.secret;
        const Outcome outcome = run(document, kAlice, command, env);
        expect_outcome(outcome, c.sentence);
        // The audit is written last, after the claim's own changes; the caller drops the copy then.
        if (!c.sentence.empty() && c.sentence != "Invalid state: audit") {
            EXPECT_TRUE(json_equal(document, before));
        }
    }
}

// A successful claim returns no value, makes the actor owner, and sets the hash to null. Any later
// claim therefore fails at the state check, even with the right code.
TEST(Dispatch, ClaimMakesTheActorOwnerWithTwoRooms) {
    CommandEnv env;
    Json document = unclaimed();
    const Outcome outcome = run(document, kAlice, {{"type", "claim"}, {"secret", kOwnerCode}}, env);
    ASSERT_TRUE(outcome.ok) << outcome.sentence;
    EXPECT_FALSE(outcome.value.has_value());
    EXPECT_EQ(document["ownerId"], kAlice);
    EXPECT_TRUE(document["setupHash"].is_null());
    // The expected rooms pin ids, names, types, topics and the claiming actor as creator, and
    // json_equal compares the whole list.
    const Json rooms = parse(R"([
      {"id": "00000000-0000-4000-8000-000000000001", "name": "general", "type": "chat",
       "creatorId": "bm_alice", "topic": "A place for your people."},
      {"id": "00000000-0000-4000-8000-000000000002", "name": "The lounge", "type": "call",
       "creatorId": "bm_alice", "topic": "Drop in. Hang out."}])");
    EXPECT_TRUE(json_equal(document["rooms"], rooms)) << document["rooms"].dump();
    EXPECT_TRUE(json_equal(document["audit"], Json::array({audit_entry("claim", kAlice)})));

    // Claimed for good: the right code again is refused.
    expect_outcome(run(document, kBob, {{"type", "claim"}, {"secret", kOwnerCode}}, env),
                   "Server setup is already complete");
}

// The owner check comes before name validation, so a non-owner with no name is refused for
// ownership. On an unclaimed community even the empty actor is not the owner, because ownerId is
// null.
TEST(Dispatch, UpdateServerRenamesForTheOwnerOnly) {
    struct Case {
        const char* label;
        bool claimed;
        const char* actor;
        Json name;
        std::string sentence;
        // Expected stored name; null means the name must be stored exactly as sent.
        const char* stored;
    };
    const std::vector<Case> cases = {
        {"trimmed", true, kOwner, "  New name  ", "", "New name"},
        {"80 characters", true, kOwner, std::string(80, 'n'), "", nullptr},
        {"80 characters beyond ASCII", true, kOwner, [] {
             // Each "\xC3\xA9" is one character in two bytes, so 80 characters are 160 bytes.
             // Acceptance shows the 80 limit counts characters, not bytes.
             std::string s;
             for (int i = 0; i < 80; ++i) s += "\xC3\xA9";
             return s;
         }(), "", nullptr},
        {"81 characters", true, kOwner, std::string(81, 'n'), "Invalid name", nullptr},
        {"blanks only", true, kOwner, "   ", "Invalid name", nullptr},
        {"not a text", true, kOwner, 12, "Invalid name", nullptr},
        {"missing", true, kOwner, Json(), "Invalid name", nullptr},
        {"not the owner, whatever the name", true, kAlice, Json(), "Only the owner can change server settings",
         nullptr},
        {"empty actor on an unclaimed community", false, "", "Taken", "Only the owner can change server settings",
         nullptr},
    };
    // Success and refusal are checked per case; a refusal also requires the document to match the
    // snapshot.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CommandEnv env;
        Json document = c.claimed ? community() : unclaimed();
        const Json before = document;
        Json command = {{"type", "updateServer"}};
        if (!c.name.is_null()) command["name"] = c.name;
        expect_outcome(run(document, c.actor, command, env), c.sentence);
        if (!c.sentence.empty()) {
            EXPECT_TRUE(json_equal(document, before));
            continue;
        }
        EXPECT_EQ(document["name"], c.stored != nullptr ? Json(c.stored) : c.name);
        EXPECT_TRUE(json_equal(document["audit"], Json::array({audit_entry("updateServer", c.actor)})));
    }
}

// userId is validated before the owner check: a missing id from a non-owner gives "Invalid
// userId". The id is trimmed, must be non-empty text of at most 100 characters, and must name a
// member other than the owner.
TEST(Dispatch, OfferOwnershipChecksInOrder) {
    struct Case {
        const char* label;
        const char* actor;
        Json user_id;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"to a member", kOwner, kAlice, ""},
        {"to a member, padded", kOwner, "  bm_alice ", ""},
        {"missing, before the owner check", kAlice, Json(), "Invalid userId"},
        {"empty", kOwner, "", "Invalid userId"},
        {"101 characters", kOwner, std::string(101, 'u'), "Invalid userId"},
        {"not a text", kOwner, 5, "Invalid userId"},
        {"by a member who is not the owner", kAlice, kBob, "Invalid ownership transfer"},
        {"to the owner", kOwner, kOwner, "Invalid ownership transfer"},
        {"to a stranger", kOwner, "bm_stranger", "Invalid ownership transfer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CommandEnv env;
        Json document = community();
        const Json before = document;
        Json command = {{"type", "offerOwnership"}};
        if (!c.user_id.is_null()) command["userId"] = c.user_id;
        expect_outcome(run(document, c.actor, command, env), c.sentence);
        if (!c.sentence.empty()) {
            EXPECT_TRUE(json_equal(document, before));
            continue;
        }
        // The offer lasts 300000 ms. With the clock at kNowMillis, the stored expiry is kNowMillis
        // + 300000, and "from" and "to" hold the trimmed ids.
        const Json transfer = {{"from", kOwner}, {"to", kAlice}, {"expires", kNowMillis + 300000}};
        EXPECT_TRUE(json_equal(document["transfer"], transfer)) << document["transfer"].dump();
        EXPECT_TRUE(json_equal(document["audit"], Json::array({audit_entry("offerOwnership", kOwner)})));
    }

    // With members emptied, kAlice is no longer a member, so the same offer that succeeded above
    // is refused.
    CommandEnv env;
    Json document = community();
    document["members"] = Json::object();
    expect_outcome(run(document, kOwner, {{"type", "offerOwnership"}, {"userId", kAlice}}, env),
                   "Invalid ownership transfer");
}

// Expiry is exclusive. An acceptance 299999 ms after the offer succeeds, while one at exactly
// 300000 ms fails, and the stale offer stays in the document.
TEST(Dispatch, OwnershipOfferExpiresAtItsExactMillisecond) {
    struct Case {
        std::uint64_t elapsed;
        bool accepted;
    };
    for (const Case& c : {Case{0, true}, Case{299999, true}, Case{300000, false}, Case{300001, false}}) {
        SCOPED_TRACE(c.elapsed);
        CommandEnv env;
        Json document = community();
        ASSERT_TRUE(run(document, kOwner, {{"type", "offerOwnership"}, {"userId", kAlice}}, env).ok);
        // The clock moves only after the offer is stored, so the expiry is kNowMillis + 300000 in
        // every case.
        env.clock.set_unix_millis(kNowMillis + c.elapsed);
        const Outcome outcome = run(document, kAlice, {{"type", "acceptOwnership"}}, env);
        if (!c.accepted) {
            expect_outcome(outcome, "No valid ownership offer");
            EXPECT_EQ(document["ownerId"], kOwner);
            EXPECT_TRUE(document.contains("transfer")) << "a stale offer stays until it is replaced";
            continue;
        }
        ASSERT_TRUE(outcome.ok) << outcome.sentence;
        EXPECT_EQ(document["ownerId"], kAlice);
        EXPECT_FALSE(document.contains("transfer"));
        ASSERT_EQ(document["audit"].size(), 2u);
        EXPECT_EQ(document["audit"][1]["action"], "acceptOwnership");
        EXPECT_EQ(document["audit"][1]["userId"], kAlice);
        // The old owner has no rights left over the community.
        expect_outcome(run(document, kOwner, {{"type", "updateServer"}, {"name", "Mine"}}, env),
                       "Only the owner can change server settings");
    }
}

// An offer counts only if it is an object addressed to the actor, sent by the current owner, and
// has an integer expiry later than now within the signed 64-bit range. Every other shape gives one
// sentence and leaves the document unchanged.
TEST(Dispatch, AcceptOwnershipNeedsAnOpenOfferFromTheCurrentOwner) {
    // One second after the fixture's clock, so these offers are still open.
    const std::int64_t later = static_cast<std::int64_t>(kNowMillis) + 1000;
    struct Case {
        const char* label;
        Json transfer;  // null: no transfer key
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"open offer", {{"from", kOwner}, {"to", kAlice}, {"expires", later}}, true},
        {"no offer", Json(), false},
        {"offer not an object", Json::array({kOwner, kAlice}), false},
        {"offer to another member", {{"from", kOwner}, {"to", kBob}, {"expires", later}}, false},
        {"offer from a former owner", {{"from", kBob}, {"to", kAlice}, {"expires", later}}, false},
        {"offer without a sender", {{"to", kAlice}, {"expires", later}}, false},
        {"expiry is now", {{"from", kOwner}, {"to", kAlice}, {"expires", kNowMillis}}, false},
        {"expiry as a fraction", {{"from", kOwner}, {"to", kAlice}, {"expires", static_cast<double>(later)}}, false},
        {"expiry as text", {{"from", kOwner}, {"to", kAlice}, {"expires", std::to_string(later)}}, false},
        {"expiry missing", {{"from", kOwner}, {"to", kAlice}}, false},
        {"expiry beyond the signed range",
         {{"from", kOwner}, {"to", kAlice}, {"expires", std::numeric_limits<std::uint64_t>::max()}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CommandEnv env;
        Json document = community();
        if (!c.transfer.is_null()) document["transfer"] = c.transfer;
        const Json before = document;
        const Outcome outcome = run(document, kAlice, {{"type", "acceptOwnership"}}, env);
        if (c.accepted) {
            ASSERT_TRUE(outcome.ok) << outcome.sentence;
            EXPECT_EQ(document["ownerId"], kAlice);
        } else {
            expect_outcome(outcome, "No valid ownership offer");
            EXPECT_TRUE(json_equal(document, before));
        }
    }
}

// Only the latest offer is kept: after the second offer, kAlice's acceptance fails and kBob's
// succeeds.
TEST(Dispatch, NewOfferReplacesTheEarlierOne) {
    CommandEnv env;
    Json document = community();
    ASSERT_TRUE(run(document, kOwner, {{"type", "offerOwnership"}, {"userId", kAlice}}, env).ok);
    ASSERT_TRUE(run(document, kOwner, {{"type", "offerOwnership"}, {"userId", kBob}}, env).ok);
    expect_outcome(run(document, kAlice, {{"type", "acceptOwnership"}}, env), "No valid ownership offer");
    expect_outcome(run(document, kBob, {{"type", "acceptOwnership"}}, env), "");
    EXPECT_EQ(document["ownerId"], kBob);
}

// Envelopes return the stored event and add no audit entry. Refusals from each command family add
// nothing. Room and role commands are audited under their own type, in the order they ran.
TEST(Dispatch, AuditEntriesFollowSuccessfulCommandsExceptEnvelopes) {
    CommandEnv env;
    Json document = community();

    // An envelope returns its event and leaves the audit alone.
    const Json init = {{"type", "envelope"}, {"id", "e0000000-0000-4000-8000-000000000001"}, {"roomId", kGeneral},
                       {"kind", "init"}, {"data", "QUJD"}};
    // The returned value must equal the first entry the environment's log recorded.
    Outcome stored = run(document, kAlice, init, env);
    ASSERT_TRUE(stored.ok) << stored.sentence;
    ASSERT_TRUE(stored.value.has_value());
    ASSERT_EQ(env.log.size(), 1u);
    EXPECT_TRUE(json_equal(*stored.value, env.log.entry_at(0)));
    EXPECT_TRUE(document["audit"].empty());

    // Refusals from every family add nothing.
    for (const Json& refused : {Json{{"type", "updateServer"}, {"name", ""}},
                                Json{{"type", "createRoom"}, {"roomType", "chat"}, {"name", "x"}},
                                Json{{"type", "createRole"}, {"name", "Helpers"}, {"permissions", Json::array()}},
                                Json{{"type", "envelope"}}}) {
        SCOPED_TRACE(refused.dump());
        EXPECT_FALSE(run(document, kBob, refused, env).ok);
        EXPECT_TRUE(document["audit"].empty());
    }

    // Room and role commands are handed on and audited under their own type.
    const Outcome room = run(document, kOwner, {{"type", "createRoom"}, {"roomType", "chat"}, {"name", "new"}}, env);
    ASSERT_TRUE(room.ok) << room.sentence;
    EXPECT_FALSE(room.value.has_value());
    const Outcome role =
        run(document, kOwner, {{"type", "createRole"}, {"name", "Helpers"}, {"permissions", Json::array()}}, env);
    ASSERT_TRUE(role.ok) << role.sentence;
    EXPECT_TRUE(json_equal(document["audit"],
                           Json::array({audit_entry("createRoom", kOwner), audit_entry("createRole", kOwner)})));
}

// A missing audit, a text audit, or an object audit each makes an otherwise valid rename fail with
// "Invalid state: audit".
TEST(Dispatch, AuditThatIsNotAListRefusesTheCommand) {
    for (const Json& audit : {Json(), Json("x"), Json::object()}) {
        SCOPED_TRACE(audit.dump());
        CommandEnv env;
        Json document = community();
        if (audit.is_null()) {
            document.erase("audit");
        } else {
            document["audit"] = audit;
        }
        expect_outcome(run(document, kOwner, {{"type", "updateServer"}, {"name", "New"}}, env),
                       "Invalid state: audit");
    }
}

}  // namespace
}  // namespace bm::testing
