/*
 * Tests the history reply, which serves one chat room's events a page at a time after a sequence
 * cursor. The helpers build a community document, move its events into an EventLog with an
 * EventIndex over all of it or a prefix, and call history_reply as the store would. scanned_page
 * is a separate filter that the replies are checked against. The tests cover cursor parsing,
 * paging and the "more" flag, the order of refusals, events sent as their kept text, and skipping
 * malformed entries.
 */
#include "server/history.hpp"

#include <gtest/gtest.h>

namespace bm {
namespace {

const char* const kEveryone = "00000000-0000-4000-8000-000000000000";
const char* const kChat = "a1111111-1111-4111-8111-111111111111";
const char* const kOther = "b2222222-2222-4222-8222-222222222222";
const char* const kCall = "c3333333-3333-4333-8333-333333333333";
const char* const kHidden = "d4444444-4444-4444-8444-444444444444";

// The sequence is taken as any Json value, so tests can store negative, fractional, text or null
// sequences beside valid ones.
Json event(const char* room, Json sequence) {
    return Json{{"type", "envelope"}, {"id", "x"}, {"roomId", room}, {"sequence", std::move(sequence)},
                {"kind", "message"}, {"data", "QUJD"}};
}

// `count` events of the chat room, each followed by one event of another room.
Json document_with(int count) {
    // Interleaving the two rooms makes a chat-room page skip every second entry; for count 3 the
    // log is chat 1, other 1, chat 2, other 2, chat 3, other 3.
    Json events = Json::array();
    for (int i = 1; i <= count; ++i) {
        events.push_back(event(kChat, i));
        events.push_back(event(kOther, i));
    }
    // Alice has no roles and gets viewChannel only from the role at position 0. The call room is
    // not a chat room. The hidden room's member overwrite denies Alice viewChannel, yet the owner
    // is expected to pass it.
    return Json{
        {"ownerId", "bm_owner"},
        {"members", Json::array({Json{{"id", "bm_alice"}, {"roleIds", Json::array()}}})},
        {"roles", Json::array({Json{{"id", kEveryone}, {"permissions", {"viewChannel"}}, {"position", 0}}})},
        {"rooms", Json::array({
            Json{{"id", kChat}, {"type", "chat"}, {"overwrites", Json::array()}},
            Json{{"id", kOther}, {"type", "chat"}, {"overwrites", Json::array()}},
            Json{{"id", kCall}, {"type", "call"}, {"overwrites", Json::array()}},
            Json{{"id", kHidden}, {"type", "chat"},
                 {"overwrites", Json::array({Json{{"type", "member"}, {"targetId", "bm_alice"},
                                                  {"allow", Json::array()}, {"deny", {"viewChannel"}}}})}},
        })},
        {"events", std::move(events)},
    };
}

// The cursor key is set only when one is given, so a request without "after" differs from one
// carrying an explicit value.
Json request(const char* room, std::optional<Json> after = std::nullopt) {
    Json r{{"type", "history"}, {"roomId", room}};
    if (after) r["after"] = *after;
    return r;
}

// A document as the store holds it: its events in a log that an index describes (all of them, or only the
// first `indexed`), the document keeping an empty stand-in.
struct Held {
    Json document;
    EventLog log;
    EventIndex index;
};

Held held(Json doc, std::optional<std::size_t> indexed = std::nullopt) {
    Held h;
    h.log = EventLog::from_array(doc["events"]);
    // With the document's event list emptied, a reply can only have come from the log and the
    // index.
    doc["events"] = Json::array();
    h.document = std::move(doc);
    if (!indexed) {
        h.index = EventIndex::build(h.log);
    } else {
        // Copying keeps h.log whole while the index covers only its first `indexed` entries, so
        // entries past that point must be found by reading the log itself.
        EventLog first = h.log;
        first.truncate(*indexed);
        h.index = EventIndex::build(first);
    }
    return h;
}

// The reply as the member receives it, read back.
Result<Json> history(const Json& doc, const char* member, const Json& message) {
    // No count is passed here, so the index covers every entry of the log.
    const Held h = held(doc);
    auto text = history_reply(h.document, h.index, h.log, member, message);
    // Errors pass through unchanged, so tests can compare their messages.
    if (!text) return std::move(text).error();
    return Json::parse(*text);
}

// A page by a plain scan: the room's entries whose sequence is an integer above the cursor, in stored order.
Json scanned_page(const Json& events, std::string_view room, std::uint64_t after) {
    Json page = Json::array();
    for (const Json& e : events) {
        // The size is checked before each entry, so the scan stops at exactly one page, as the
        // reply does, without reading further entries.
        if (page.size() == HISTORY_PAGE_SIZE) break;
        const std::optional<std::uint64_t> sequence = non_negative_integer(field_or_null(e, "sequence"));
        // An entry is kept only if it is an object, its roomId is this room, and its sequence is a
        // non-negative integer strictly above the cursor. With after 4 on the odd document, only
        // the entries with sequences 5 and 6 qualify.
        if (e.is_object() && str_field(e, "roomId") == room && sequence && *sequence > after) page.push_back(e);
    }
    return page;
}

TEST(HistoryCursor, AcceptsOnlyNonNegativeIntegers) {
    struct Case { std::optional<Json> after; bool ok; std::uint64_t value; };
    // Every rejected form, from -1 to one more than the largest uint64 value, must give the same
    // "Invalid sequence" error, and an absent cursor reads as 0.
    const Case cases[] = {
        {std::nullopt, true, 0},
        {Json(0), true, 0},
        {Json(41), true, 41},
        {Json(std::numeric_limits<std::uint64_t>::max()), true, std::numeric_limits<std::uint64_t>::max()},
        {Json(-1), false, 0},
        {Json(nullptr), false, 0},
        {Json("5"), false, 0},
        {Json::parse("2.0"), false, 0},
        {Json::parse("1e3"), false, 0},
        {Json::parse("18446744073709551616"), false, 0},
        {Json::array(), false, 0},
    };
    for (const auto& c : cases) {
        // The optional's contents are passed by address, and nullptr stands for a request without
        // the key.
        auto parsed = parse_history_after(c.after ? &*c.after : nullptr);
        const std::string label = c.after ? c.after->dump() : "absent";
        // The assertion ends the case before the value or error() is read from the wrong kind of
        // result.
        ASSERT_EQ(parsed.ok(), c.ok) << label;
        if (c.ok) {
            EXPECT_EQ(*parsed, c.value) << label;
        } else {
            EXPECT_EQ(parsed.error().message, "Invalid sequence") << label;
        }
    }
}

// With 150 chat events and pages of 100, the first page holds sequences 1 to 100 with more true.
// After 100 gives 101 to 150 with more false, and after 150 gives an empty page.
TEST(HistoryReply, PagesFollowOneAnotherWithoutGaps) {
    const Json doc = document_with(150);
    auto first = history(doc, "bm_alice", request(kChat));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ((*first)["type"], "history");
    EXPECT_EQ((*first)["roomId"], kChat);
    ASSERT_EQ((*first)["events"].size(), 100u);
    EXPECT_EQ((*first)["more"], true);
    EXPECT_EQ((*first)["events"][0], doc["events"][0]);  // copied whole
    EXPECT_EQ((*first)["events"][99]["sequence"], 100);

    // After 0 is the same as no cursor.
    EXPECT_EQ(*history(doc, "bm_alice", request(kChat, Json(0))), *first);

    auto second = history(doc, "bm_alice", request(kChat, Json(100)));
    ASSERT_TRUE(second.ok());
    ASSERT_EQ((*second)["events"].size(), 50u);
    EXPECT_EQ((*second)["events"][0]["sequence"], 101);
    EXPECT_EQ((*second)["more"], false);

    auto beyond = history(doc, "bm_alice", request(kChat, Json(150)));
    EXPECT_EQ((*beyond)["events"], Json::array());
    EXPECT_EQ((*beyond)["more"], false);
}

// A page that is exactly full still reports more, so the end shows only as the next, empty page.
TEST(HistoryReply, ExactlyOneFullPageStillSaysMore) {
    const Json doc = document_with(100);
    auto page = history(doc, "bm_alice", request(kChat));
    EXPECT_EQ((*page)["events"].size(), 100u);
    EXPECT_EQ((*page)["more"], true);
    auto next = history(doc, "bm_alice", request(kChat, Json(100)));
    EXPECT_EQ((*next)["events"], Json::array());
    EXPECT_EQ((*next)["more"], false);
}

TEST(HistoryReply, RefusalsInCheckOrder) {
    const Json doc = document_with(3);
    struct Case { Json message; const char* member; const char* sentence; };
    // The expected order is: the room must exist and be a chat room, then the member must be
    // allowed to view it, and only then is the cursor parsed. A member with no record is refused
    // at the permission step.
    const Case cases[] = {
        {request(kCall), "bm_alice", "Chat room not found"},
        {request("e5555555-5555-4555-8555-555555555555"), "bm_alice", "Chat room not found"},
        {Json{{"type", "history"}}, "bm_alice", "Chat room not found"},
        // The room comes before the cursor, the permission before the cursor too.
        {request(kCall, Json("bad")), "bm_alice", "Chat room not found"},
        {request(kHidden, Json("bad")), "bm_alice", "View channel permission required"},
        {request(kChat, Json(nullptr)), "bm_alice", "Invalid sequence"},
        {request(kChat), "bm_stranger", "View channel permission required"},
    };
    for (const auto& c : cases) {
        auto reply = history(doc, c.member, c.message);
        ASSERT_FALSE(reply.ok()) << c.message.dump();
        EXPECT_EQ(reply.error().message, c.sentence) << c.message.dump();
    }
    // The owner sees the hidden room.
    EXPECT_TRUE(history(doc, "bm_owner", request(kHidden)).ok());
}

// The events are sent as their kept text, whether the index describes all of them, some or none (the entries
// after it are looked at one by one): the same page a plain scan finds, and the compact form of the reply.
TEST(HistoryReply, HeldEventsAreSentAsTheirKeptText) {
    Json odd = document_with(0);
    odd["events"] = Json::array({event(kChat, 1), event(kChat, -2), Json("x"), event(kChat, "4"),
                                 Json{{"roomId", kChat}, {"sequence", 5}, {"data", "\u00e9\"<"}}, event(kChat, 6)});
    struct Case { Json doc; const char* room; std::uint64_t after; };
    const Case cases[] = {
        {document_with(150), kChat, 0},
        {document_with(150), kChat, 100},
        {document_with(150), kChat, 150},
        {document_with(3), kOther, 1},
        {odd, kChat, 0},
        {odd, kChat, 4},
    };
    for (const Case& c : cases) {
        const Json message = request(c.room, Json(c.after));
        const std::size_t total = c.doc["events"].size();
        // The 150-count document logs 300 entries, so indexing half covers 150 of them, which is
        // 75 chat events; a page from 0 then mixes indexed entries with scanned ones. The odd
        // document is split after its third entry.
        for (std::size_t indexed : {total, total / 2, std::size_t{0}}) {
            const Held h = held(c.doc, indexed);
            auto reply = history_reply(h.document, h.index, h.log, "bm_alice", message);
            ASSERT_TRUE(reply.ok()) << message.dump();
            // The reply text must equal the compact dump of its own parse. This holds for the
            // entry whose data has a non-ASCII letter, a quote and an angle bracket.
            EXPECT_EQ(*reply, dump_compact(Json::parse(*reply))) << message.dump();
            EXPECT_EQ(Json::parse(*reply)["events"], scanned_page(c.doc["events"], c.room, c.after))
                << message.dump() << " with " << indexed << " indexed";
        }
    }
}

// Of the eight entries only sequences 1 and 6 pass: -2 is negative, 3.0 is fractional, "4" is
// text, one entry is not an object, one has a numeric roomId and one a null sequence. None of
// these takes a place on the page.
TEST(HistoryReply, SkipsMalformedEventsWithoutCountingThem) {
    Json doc = document_with(0);
    doc["events"] = Json::array({
        event(kChat, 1), event(kChat, -2), event(kChat, Json::parse("3.0")), event(kChat, "4"),
        Json("not an object"), Json{{"roomId", 7}, {"sequence", 5}}, event(kChat, nullptr), event(kChat, 6),
    });
    auto reply = history(doc, "bm_alice", request(kChat));
    ASSERT_TRUE(reply.ok());
    const Json& selected = (*reply)["events"];
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected[0]["sequence"], 1);
    EXPECT_EQ(selected[1]["sequence"], 6);
    // A room with no events still gets an empty array rather than a missing or null key.
    EXPECT_EQ((*history(document_with(0), "bm_alice", request(kChat)))["events"], Json::array());
}

}  // namespace
}  // namespace bm
