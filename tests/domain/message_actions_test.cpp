/*
 * Checks how apply_envelope handles message actions (pin, edit, react, delete) in one seeded
 * community. Each case builds a fresh log and index through community_with_messages, sends one
 * action envelope as a chosen actor, and compares either the stored action or the exact refusal
 * text, along with whether the log grew by one. Further tests show that a deleted target refuses
 * every later action, that is_message_deleted and find_message read a room's events through an
 * EventView, and which strings validate_reaction_emoji accepts.
 */
#include "domain/message_actions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/dispatch_test_fixture.hpp"
#include "domain/envelope.hpp"

namespace bm::testing {
namespace {

// Fixed event ids. kNewAction ends in 0100, so it differs from the join ids (0101 to 0104) and
// commit ids (0201 to 0204) that community_with_messages builds. The sent envelope therefore never
// shares an id with a seeded event.
constexpr const char* kInit = "d0000000-0000-4000-8000-000000000001";
constexpr const char* kFromAlice = "d0000000-0000-4000-8000-0000000000a1";
constexpr const char* kFromBob = "d0000000-0000-4000-8000-0000000000b1";
constexpr const char* kFromDave = "d0000000-0000-4000-8000-0000000000d1";
constexpr const char* kReaction = "d0000000-0000-4000-8000-0000000000e1";
constexpr const char* kInNotes = "d0000000-0000-4000-8000-0000000000f1";
constexpr const char* kNewAction = "d0000000-0000-4000-8000-000000000100";

// Builds a stored event with fixed data and a fixed timestamp. update merges extra last, so a key
// in extra such as action or targetId is either added or replaces the default of the same name.
Json stored_event(std::string_view id, std::string_view room, std::string_view kind, std::string_view sender,
                  std::uint64_t sequence, const Json& extra = Json::object()) {
    Json event = {{"type", "envelope"}, {"id", id}, {"roomId", room}, {"kind", kind}, {"data", "QUJD"},
                  {"senderId", sender}, {"sequence", sequence}, {"createdAt", kNowText}};
    event.update(extra);
    return event;
}

// The general room, initialised by Alice, with Bob, Carol (moderator), Dave (may not write) and the owner
// admitted; one message each from Alice, Bob and Dave, and Bob's reaction to Alice's message. The notes
// room holds one message of the owner. The events go to `env`'s log, which its index then describes.
Json community_with_messages(CommandEnv& env) {
    Json document = community();
    EventLog& events = env.log;
    // One counter numbers the general room's events 1 to 13 in append order: init 1, joins and
    // commits 2 to 9, Alice's message 10, Bob's 11, Dave's 12, the reaction 13.
    std::uint64_t sequence = 0;
    auto add = [&](std::string_view id, std::string_view kind, std::string_view sender, const Json& extra = Json::object()) {
        events.append(stored_event(id, kGeneral, kind, sender, ++sequence, extra));
    };
    add(kInit, "init", kAlice);
    int n = 0;
    for (const char* member : {kBob, kCarol, kDave, kOwner}) {
        // Appending n gives join ids ending 0101 to 0104 and commit ids ending 0201 to 0204. Each
        // commit is sent by Alice and names the admitted member in targetId.
        add("d0000000-0000-4000-8000-00000000010" + std::to_string(++n), "join", member);
        add("d0000000-0000-4000-8000-00000000020" + std::to_string(n), "commit", kAlice,
            {{"targetId", member}, {"welcome", "V2Vs"}});
    }
    add(kFromAlice, "message", kAlice);
    // The notes room's message is numbered 1 by hand rather than from the shared counter. In the
    // log it sits between Alice's and Bob's messages.
    events.append(stored_event(kInNotes, kNotes, "message", kOwner, 1));
    add(kFromBob, "message", kBob);
    add(kFromDave, "message", kDave);
    add(kReaction, "action", kBob,
        {{"action", {{"type", "react"}, {"targetId", kFromAlice}, {"active", true}, {"emoji", "\xE2\x9D\xA4"}}}});
    // Caught up only after the last append, so the index covers every seeded event, including the
    // one in the notes room.
    env.index.catch_up(env.log);
    return document;
}

// The envelope carries no sender, sequence or time. The actor is passed to apply_envelope
// separately.
Json action_envelope(std::string_view id, const Json& action) {
    return {{"type", "envelope"}, {"id", id}, {"roomId", kGeneral}, {"kind", "action"}, {"data", "QUJD"},
            {"action", action}};
}

// Takes the value by copy, so the shared base actions stay intact when a case drops a key.
Json without(Json value, std::string_view key) {
    value.erase(std::string(key));
    return value;
}

const std::string kThumbsUp = "\xF0\x9F\x91\x8D";

TEST(MessageActions, RulesByTypeAndActor) {
    struct Case {
        const char* label;
        const char* actor;
        Json action;
        std::string sentence;  // empty: the action is stored
    };
    const Json pin = {{"type", "pin"}, {"targetId", kFromBob}, {"active", true}};
    const Json edit = {{"type", "edit"}, {"targetId", kFromBob}};
    const Json react = {{"type", "react"}, {"targetId", kFromAlice}, {"active", true}, {"emoji", kThumbsUp}};
    const Json remove = {{"type", "delete"}, {"targetId", kFromBob}};
    // Copies the action and sets one key, so each case can derive a variant from the shared bases
    // without changing them.
    auto with = [](Json action, std::string_view key, Json value) {
        action[std::string(key)] = std::move(value);
        return action;
    };
    // The first group shows the target is resolved before the type is read. Only a message event
    // in the same room whose id text matches exactly counts, and a non-object action fails at that
    // step too. A bad type on a valid target gives the type error instead. Pin needs a boolean
    // active flag and the pin right. Edit applies only to one's own message, even for the owner or
    // a moderator. A reaction needs a boolean flag, one emoji and the right to write. Deleting
    // one's own message needs no right to write.
    const std::vector<Case> cases = {
        {"target is an action", kAlice, with(pin, "targetId", kReaction), "Message not found"},
        {"target is the init", kAlice, with(pin, "targetId", kInit), "Message not found"},
        {"target in another room", kOwner, with(pin, "targetId", kInNotes), "Message not found"},
        {"target id in another letter case", kCarol,
         with(pin, "targetId", "D0000000-0000-4000-8000-0000000000B1"), "Message not found"},
        {"no target", kCarol, without(pin, "targetId"), "Message not found"},
        {"action not an object", kCarol, Json("pin"), "Message not found"},
        {"type in another case", kCarol, with(pin, "type", "Pin"), "Invalid message action"},
        {"type not text", kCarol, with(pin, "type", 5), "Invalid message action"},
        {"type missing", kCarol, without(pin, "type"), "Invalid message action"},

        {"pin by a moderator", kCarol, pin, ""},
        {"unpin by the owner", kOwner, with(pin, "active", false), ""},
        {"pin without the right", kBob, pin, "Pin messages permission required"},
        {"pin with a text flag", kCarol, with(pin, "active", "true"), "Pin messages permission required"},
        {"pin without a flag", kCarol, without(pin, "active"), "Pin messages permission required"},
        {"pin by a member who may not write", kDave, pin, "Pin messages permission required"},

        {"edit of one's own message", kBob, edit, ""},
        {"edit of another's message", kAlice, edit, "You can only edit your own messages"},
        {"owner edits another's message", kOwner, edit, "You can only edit your own messages"},
        {"moderator edits another's message", kCarol, edit, "You can only edit your own messages"},
        {"edit without the right to write", kDave, with(edit, "targetId", kFromDave),
         "Send messages permission required"},

        {"reaction", kBob, react, ""},
        {"reaction removed, custom emoji", kCarol,
         with(with(react, "active", false), "emoji", "<:party_cat:0f8fad5b-d9cb-469f-a165-70867728950e>"), ""},
        {"reaction without a flag", kBob, without(react, "active"), "Invalid reaction state"},
        {"reaction with a number flag", kBob, with(react, "active", 1), "Invalid reaction state"},
        {"reaction without emoji", kBob, without(react, "emoji"), "Choose one emoji"},
        {"reaction with a digit", kBob, with(react, "emoji", "1"), "Choose one emoji"},
        {"reaction with two emoji", kBob, with(react, "emoji", kThumbsUp + kThumbsUp), "Choose one emoji"},
        {"reaction without the right to write", kDave, react, "Send messages permission required"},

        {"delete of one's own message", kBob, remove, ""},
        {"delete by a moderator", kCarol, remove, ""},
        {"delete by the owner", kOwner, remove, ""},
        {"delete of another's message", kAlice, remove, "Delete messages permission required"},
        {"own delete needs no right to write", kDave, with(remove, "targetId", kFromDave), ""},
        {"delete of another's message without rights", kDave, remove, "Delete messages permission required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh environment for every case, so an action stored by one case cannot affect the
        // next.
        CommandEnv env;
        Json document = community_with_messages(env);
        // Log size before the call: a stored action adds exactly one event and a refusal adds
        // none.
        const std::size_t before = env.log.size();
        Result<Json> result = apply_envelope(document, c.actor, action_envelope(kNewAction, c.action), env.clock, env.index,
                                             env.log);
        if (c.sentence.empty()) {
            ASSERT_TRUE(result.ok()) << result.error().message;
            // The returned event carries the sent action unchanged. For example, a react with
            // active false keeps that flag as sent.
            EXPECT_TRUE(json_equal((*result)["action"], c.action));
            EXPECT_EQ(env.log.size(), before + 1);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message, c.sentence);
            EXPECT_EQ(env.log.size(), before);
        }
    }
}

TEST(MessageActions, DeletedMessageRefusesEveryLaterAction) {
    CommandEnv env;
    Json document = community_with_messages(env);
    // Bob deletes his own message. This must succeed, or the refusals that follow would prove
    // nothing.
    ASSERT_TRUE(apply_envelope(document, kBob,
                               action_envelope(kNewAction, {{"type", "delete"}, {"targetId", kFromBob}}), env.clock,
                               env.index, env.log)
                    .ok());
    struct Case {
        const char* actor;
        Json action;
    };
    // Even a moderator's second delete and an action of unknown type are refused with the
    // deleted-message text. So that check runs before both the type check and the permission
    // checks.
    const std::vector<Case> cases = {
        {kCarol, {{"type", "delete"}, {"targetId", kFromBob}}},
        {kBob, {{"type", "edit"}, {"targetId", kFromBob}}},
        {kCarol, {{"type", "pin"}, {"targetId", kFromBob}, {"active", true}}},
        {kAlice, {{"type", "react"}, {"targetId", kFromBob}, {"active", true}, {"emoji", kThumbsUp}}},
        {kAlice, {{"type", "bogus"}, {"targetId", kFromBob}}},
    };
    // Later envelopes get ids ending 0301 to 0305, distinct from each other and from kNewAction.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action.dump());
        Result<Json> result = apply_envelope(
            document, c.actor, action_envelope("d0000000-0000-4000-8000-00000000030" + std::to_string(++n), c.action),
            env.clock, env.index, env.log);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, "Message was deleted");
    }
    // Other messages are untouched.
    EXPECT_TRUE(apply_envelope(document, kAlice,
                               action_envelope("d0000000-0000-4000-8000-000000000400",
                                               {{"type", "edit"}, {"targetId", kFromAlice}}),
                               env.clock, env.index, env.log)
                    .ok());
}

TEST(MessageActions, AnyEventWithADeleteActionCountsWhateverItsKindOrSender) {
    CommandEnv env;
    const Json document = community_with_messages(env);
    // A stored event of another kind that carries a delete action still marks the message deleted.
    env.log.append(stored_event("d0000000-0000-4000-8000-000000000500", kGeneral, "message", kAlice,
                                99, {{"action", {{"type", "delete"}, {"targetId", kFromDave}}}}));
    // The view is built after the extra event is appended to the log, with no further catch_up of
    // the index.
    const EventView view(env.index, env.log);
    const RoomEvents room_events = view.room(kGeneral);
    // Alice's delete of Dave's message counts even though her event's kind is message and she is
    // not its sender.
    EXPECT_TRUE(is_message_deleted(room_events, {{"targetId", kFromDave}}));
    EXPECT_FALSE(is_message_deleted(room_events, {{"targetId", kFromBob}}));
    // find_message still returns the deleted message, and its senderId shows it is Dave's original
    // event. An action event's id gives nullptr, matching the Message not found refusals above.
    const Json* found = find_message(room_events, {{"targetId", kFromDave}});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ((*found)["senderId"], kDave);
    EXPECT_EQ(find_message(room_events, {{"targetId", kReaction}}), nullptr);
}

TEST(ReactionEmoji, AcceptsOneEmojiOrACustomReference) {
    // Held as std::string so they can be joined with +. This also keeps them apart from the
    // characters that follow, because a hex escape in a literal swallows every following hex
    // digit. For the same reason, the regional indicator case splits its literal before "a".
    const std::string fe0f = "\xEF\xB8\x8F";
    const std::string keycap = "\xE2\x83\xA3";
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        const char* label;
        std::string text;
        bool accepted;
    };
    // Accepted: exactly one emoji, however many code points build it (modifiers, joiners, keycaps,
    // variation selectors), up to 80 code points. Also accepted is a custom reference of the form
    // <:name:id>, with a lower-case name of 2 to 32 characters and a lower-case, hyphenated id.
    // Refused: an empty text, a plain digit or letter, a second emoji, a blank before or after,
    // and a trailing line break.
    const std::vector<Case> cases = {
        {"thumbs up", kThumbsUp, true},
        {"thumbs up with skin tone", kThumbsUp + "\xF0\x9F\x8F\xBD", true},
        {"flag of two regional indicators", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", true},
        {"family joined by zero-width joiners",
         "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", true},
        {"keycap digit with variation selector", "1" + fe0f + keycap, true},
        {"keycap digit without variation selector", "1" + keycap, true},
        {"keycap hash", "#" + fe0f + keycap, true},
        {"copyright sign", "\xC2\xA9", true},
        {"heart with variation selector", "\xE2\x9D\xA4" + fe0f, true},
        {"custom reference, 2-character name", "<:ab:" + uuid + ">", true},
        {"custom reference, 32-character name", "<:" + std::string(32, 'z') + ":" + uuid + ">", true},
        {"80 code points in one cluster", kThumbsUp + [&] {
             // kThumbsUp plus 79 selectors is 80 code points, the largest accepted cluster. The 81
             // case below adds one more selector and is refused.
             std::string s;
             for (int i = 0; i < 79; ++i) s += fe0f;
             return s;
         }(), true},

        {"empty", "", false},
        {"digit alone", "1", false},
        {"letter", "a", false},
        {"two emoji", kThumbsUp + kThumbsUp, false},
        {"emoji then blank", kThumbsUp + " ", false},
        {"blank then emoji", " " + kThumbsUp, false},
        {"lone regional indicator pair split by text", "\xF0\x9F\x87\xAB" "a", false},
        {"custom reference, upper-case hex", "<:ab:0F8FAD5B-D9CB-469F-A165-70867728950E>", false},
        {"custom reference, 1-character name", "<:a:" + uuid + ">", false},
        {"custom reference, 33-character name", "<:" + std::string(33, 'z') + ":" + uuid + ">", false},
        {"custom reference, upper-case name", "<:Ab:" + uuid + ">", false},
        {"custom reference with a line break", "<:ab:" + uuid + ">\n", false},
        {"custom reference without hyphens", "<:ab:0f8fad5bd9cb469fa16570867728950e>", false},
        {"81 code points in one cluster", kThumbsUp + [&] {
             std::string s;
             for (int i = 0; i < 80; ++i) s += fe0f;
             return s;
         }(), false},
    };
    // validate_reaction_emoji returns a bool, so the label is streamed to identify a failing case.
    for (const Case& c : cases) {
        EXPECT_EQ(validate_reaction_emoji(c.text), c.accepted) << c.label;
    }
}

}  // namespace
}  // namespace bm::testing
