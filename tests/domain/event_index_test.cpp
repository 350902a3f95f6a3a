/*
 * Checks that an EventView over an EventIndex and an EventLog answers like a direct scan of the
 * events array, whatever prefix of the log the index covers, and that catch_up leaves an index
 * equal to what build gives. scanned() is the reference: it walks every entry of a room. viewed()
 * asks the same questions through RoomEvents. The questions are: initialisation, commits for a
 * member, joins from a sender, the first message with an id, deletes of an id, the next sequence
 * and pages after a cursor. mixed_events supplies both well-formed and odd entries.
 */
#include "domain/event_index.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bm {
namespace {

constexpr const char* kRoom = "a1111111-1111-4111-8111-111111111111";
constexpr const char* kOther = "b2222222-2222-4222-8222-222222222222";

// extra is merged with update, so it can add keys or replace the ones set here.
Json entry(std::string_view id, std::string_view room, std::string_view kind, std::string_view sender, Json sequence,
           Json extra = Json::object()) {
    Json event = {{"id", id}, {"roomId", room}, {"kind", kind}, {"senderId", sender}, {"sequence", sequence}};
    event.update(extra);
    return event;
}

// Stored events the server writes and odd ones a store file may hold: ids used twice, ids and targets that are
// not text, a join without sender, sequences that go back or are missing, entries that are not objects.
Json mixed_events() {
    Json events = Json::array({
        entry("e1", kRoom, "init", "bm_alice", 1),
        entry("e2", kRoom, "join", "bm_bob", 2),
        entry("e3", kRoom, "commit", "bm_alice", 3, {{"targetId", "bm_bob"}}),
        entry("e4", kRoom, "message", "bm_bob", 4),
        entry("e4", kOther, "message", "bm_carol", 1),  // the id again, in another room
        entry("e5", kRoom, "action", "bm_bob", 5, {{"action", {{"type", "delete"}, {"targetId", "e4"}}}}),
        entry("o1", kOther, "join", "bm_x", 2),
        Json("not an object"),
        Json{{"id", 7}, {"roomId", kOther}, {"kind", "message"}, {"sequence", 3}},
        Json{{"id", "o2"}, {"roomId", kOther}, {"kind", "join"}, {"sequence", 4}},
        Json{{"id", "o3"}, {"roomId", kOther}, {"kind", "commit"}, {"sequence", 5}},
        entry("o4", kOther, "action", "bm_carol", 6, {{"action", {{"type", "delete"}, {"targetId", 7}}}}),
        entry("o5", kOther, "message", "bm_carol", 2),  // the sequence goes back
        entry("e6", kRoom, "message", "bm_alice", nullptr),
        entry("e7", kRoom, "message", "bm_alice", 9),
        Json{{"id", "x1"}, {"roomId", 5}, {"kind", "init"}},
    });
    return Json{{"events", std::move(events)}};
}

// The answers of the old full scans, as the reference.
std::vector<const Json*> scan_room(const Json& document, std::string_view room) {
    std::vector<const Json*> out;
    for (const Json& event : document["events"])
        if (str_field(event, "roomId") == room) out.push_back(&event);
    return out;
}
// The kind must be text and equal; a missing or non-text kind never matches.
bool kind_is(const Json& event, std::string_view kind) {
    const Json& k = field_or_null(event, "kind");
    return k.is_string() && k == kind;
}

// An entry found, as its text ("-" for none): the view reads its entries back from the log's text.
std::string found_text(const Json* entry) { return entry ? dump_compact(*entry) : "-"; }
std::vector<std::string> found_texts(const std::vector<const Json*>& entries) {
    std::vector<std::string> texts;
    for (const Json* e : entries) texts.push_back(found_text(e));
    return texts;
}

// The vectors line up, in order, with kMembers, kSenders, kTargets and kCursors.
struct Answers {
    bool initialised = false;
    std::vector<bool> commits, joins, deleted;
    std::vector<std::string> messages;
    std::uint64_t next = 0;
    std::vector<std::vector<std::string>> pages;
    bool operator==(const Answers&) const = default;
};

// The probes include empty text, absent values, non-text ids (7, null, 3) and cursors before,
// inside and past a room's sequences, so the odd stored entries are exercised.
const std::vector<std::string> kMembers = {"bm_alice", "bm_bob", "bm_x", "", "nobody"};
const std::vector<Json> kSenders = {Json("bm_bob"), Json("bm_x"), Json(nullptr), Json(3)};
const std::vector<Json> kTargets = {Json("e4"), Json("e6"), Json("e7"), Json(7), Json(nullptr), Json("zz")};
const std::vector<std::uint64_t> kCursors = {0, 1, 3, 4, 8, 9, 100};

Answers scanned(const Json& document, std::string_view room_id) {
    const auto room = scan_room(document, room_id);
    Answers a;
    for (const Json* e : room) a.initialised = a.initialised || kind_is(*e, "init");
    for (const std::string& m : kMembers) {
        bool found = false;
        for (const Json* e : room) found = found || (kind_is(*e, "commit") && str_field(*e, "targetId") == m);
        a.commits.push_back(found);
    }
    for (const Json& s : kSenders) {
        bool found = false;
        // Senders are compared as Json, so null matches a join that has no senderId, and 3 matches
        // none.
        for (const Json* e : room) found = found || (kind_is(*e, "join") && json_equal(field_or_null(*e, "senderId"), s));
        a.joins.push_back(found);
    }
    for (const Json& t : kTargets) {
        const Json* message = nullptr;
        bool deleted = false;
        for (const Json* e : room) {
            // Only the first matching message is kept. A delete counts wherever it sits in the
            // room, and whether or not a message with that id exists.
            if (!message && kind_is(*e, "message") && json_equal(field_or_null(*e, "id"), t)) message = e;
            const Json* action = find_field(*e, "action");
            if (action && action->is_object() && field_or_null(*action, "type") == "delete" &&
                json_equal(field_or_null(*action, "targetId"), t))
                deleted = true;
        }
        a.messages.push_back(found_text(message));
        a.deleted.push_back(deleted);
    }
    // The next sequence comes from the room's last entry, not its largest. kRoom ends with e7 (9),
    // so next is 10. kOther ends with o5 (2), since x1's roomId is not text, so next is 3 although
    // o4 has 6.
    auto last = room.empty() ? std::optional<std::uint64_t>() : non_negative_integer(field_or_null(*room.back(), "sequence"));
    a.next = last ? *last + 1 : 1;
    for (std::uint64_t after : kCursors) {
        std::vector<const Json*> page;
        for (const Json* e : room) {
            // A page holds at most three entries, in log order, whose sequence is above the
            // cursor. Entries without a valid sequence are skipped, and because sequences can go
            // back, later entries can still qualify.
            auto s = non_negative_integer(field_or_null(*e, "sequence"));
            if (s && *s > after && page.size() < 3) page.push_back(e);
        }
        a.pages.push_back(found_texts(page));
    }
    return a;
}

Answers viewed(const EventView& view, std::string_view room_id) {
    const RoomEvents room = view.room(room_id);
    Answers a;
    a.initialised = room.initialised();
    for (const std::string& m : kMembers) a.commits.push_back(room.has_commit_for(m));
    for (const Json& s : kSenders) a.joins.push_back(room.has_join_from(s));
    for (const Json& t : kTargets) {
        a.messages.push_back(found_text(room.find_message(t)));
        a.deleted.push_back(room.has_delete_for(t));
    }
    a.next = room.next_sequence();
    for (std::uint64_t after : kCursors) a.pages.push_back(found_texts(room.after(after, 3)));
    return a;
}

// Whatever part of the log the index covers (none, some, all), the view answers like a full scan, and an
// index kept up to date entry by entry equals one built at once.
TEST(EventIndex, AnswersLikeAFullScanWhateverPartIsIndexed) {
    const Json document = mixed_events();
    const EventLog log = EventLog::from_array(document["events"]);
    const std::size_t total = log.size();
    EventLog partial;
    EventIndex kept;
    // covered runs from 0 to total. Each round checks the view with the index over the first
    // covered entries, then appends one more entry and catches the index up.
    for (std::size_t covered = 0; covered <= total; ++covered) {
        // The third room has no entries at all.
        for (const char* room : {kRoom, kOther, "c3333333-3333-4333-8333-333333333333"}) {
            const EventView view(kept, log);
            EXPECT_TRUE(viewed(view, room) == scanned(document, room)) << room << " with " << covered << " indexed";
            // Ids are looked up across rooms. e4 is in two rooms, so the first wins; x1's roomId
            // is not text.
            for (const char* id : {"e1", "e4", "o5", "x1", "none"}) {
                const Json* first = nullptr;
                for (const Json& e : document["events"])
                    if (!first && str_field(e, "id") == id) first = &e;
                EXPECT_EQ(found_text(view.first_with_id(id)), found_text(first)) << id << " with " << covered << " indexed";
            }
        }
        if (covered == total) break;
        partial.append(document["events"][covered]);
        kept.catch_up(partial);
        // Catching up entry by entry must equal a fresh build of the same log.
        EXPECT_EQ(kept, EventIndex::build(partial)) << covered;
    }
}

TEST(EventIndex, ShorterLogRebuildsAndAViewOfAStaleIndexIndexesItself) {
    Json document = mixed_events();
    EventIndex index = EventIndex::build(EventLog::from_array(document["events"]));
    // Removes e3, e4, kOther's e4 and e5, so the index describes a longer, different log.
    document["events"].erase(document["events"].begin() + 2, document["events"].begin() + 6);
    const EventLog log = EventLog::from_array(document["events"]);
    // The view cannot trust an index of more entries than the log holds.
    const EventView view(index, log);
    EXPECT_TRUE(viewed(view, kRoom) == scanned(document, kRoom));
    // catch_up against a shorter log must end equal to a fresh build, not an extension of the old
    // index.
    index.catch_up(log);
    EXPECT_EQ(index, EventIndex::build(log));
    EXPECT_EQ(index.size(), log.size());
    EXPECT_EQ(EventIndex::build(EventLog()).size(), 0u);
}

// 500 ordered messages. The page after 250 holds 251 to 350, the page after the last sequence is
// empty, and the next sequence is 501.
TEST(EventIndex, PageOfAnOrderedRoomStartsAtTheCursor) {
    EventLog log;
    for (std::uint64_t s = 1; s <= 500; ++s) log.append(entry("m" + std::to_string(s), kRoom, "message", "bm_a", s));
    const EventIndex index = EventIndex::build(log);
    const EventView view(index, log);
    const auto page = view.room(kRoom).after(250, 100);
    ASSERT_EQ(page.size(), 100u);
    EXPECT_EQ((*page.front())["sequence"], 251);
    EXPECT_EQ((*page.back())["sequence"], 350);
    EXPECT_TRUE(view.room(kRoom).after(500, 100).empty());
    EXPECT_EQ(view.room(kRoom).next_sequence(), 501u);
}

}  // namespace
}  // namespace bm
