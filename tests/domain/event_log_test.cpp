/*
 * Checks EventLog as the compact JSON texts of its entries, joined by commas so that brackets
 * around them give the array's own compact dump. The tests cover building from an array and
 * reading entries back as text or Json, truncating after an append, copying with spare capacity
 * and removing one room's entries.
 */
#include "domain/event_log.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bm {
namespace {

// data holds a non-ASCII character and an escaped quote, so the stored text's escaping is compared
// too.
Json event(std::string_view id, Json room) { return {{"id", id}, {"roomId", std::move(room)}, {"data", "é\"x"}}; }

// The joined text is the store's own: what dump_compact writes for the array, without its brackets.
std::string bracketed(const EventLog& log) { return "[" + std::string(log.joined()) + "]"; }

// The third array mixes objects with a number, text, null and a nested array, and the log must
// hold each entry exactly.
TEST(EventLog, HoldsEachEntryAsTheStoresCompactText) {
    const std::vector<Json> arrays = {
        Json::array(),
        Json::array({event("a", "r")}),
        Json::array({event("a", "r"), 7, "text", nullptr, Json::array({1.5, -2}), event("b", 3)}),
    };
    for (const Json& array : arrays) {
        const EventLog log = EventLog::from_array(array);
        ASSERT_EQ(log.size(), array.size());
        EXPECT_EQ(bracketed(log), dump_compact(array));
        for (std::size_t p = 0; p < array.size(); ++p) {
            EXPECT_EQ(log.text_at(p), dump_compact(array[p])) << p;
            EXPECT_TRUE(json_equal(log.entry_at(p), array[p])) << p;
        }
        EXPECT_TRUE(json_equal(log.to_array(), array));
    }
    // A value that is not an array gives an empty log.
    EXPECT_TRUE(EventLog::from_array(Json::object()).empty());
}

TEST(EventLog, TruncateTakesBackWhatWasAppended) {
    const Json array = Json::array({event("a", "r"), event("b", "r")});
    const EventLog before = EventLog::from_array(array);
    // Keeping 3 keeps the appended entry, keeping 2 drops it, and 1 or 0 cut into the entries from
    // from_array.
    for (std::size_t kept : {std::size_t{3}, std::size_t{2}, std::size_t{1}, std::size_t{0}}) {
        EventLog changed = before;
        changed.append(event("c", "s"));
        changed.truncate(kept);
        Json expected = array;
        expected.push_back(event("c", "s"));
        expected.get_ref<Json::array_t&>().resize(kept);
        EXPECT_EQ(changed.size(), kept);
        EXPECT_EQ(bracketed(changed), dump_compact(expected)) << kept;
    }
    EventLog changed = before;
    changed.append(event("c", "s"));
    changed.truncate(before.size());
    EXPECT_EQ(changed, before);
}

// A copy that becomes the log takes its next entries in place: the text does not move (and so is not held twice)
// until it has grown by an eighth.
TEST(EventLog, CopyWithRoomTakesAnEighthMoreWithoutMoving) {
    EventLog log;
    for (int i = 0; i < 400; ++i) log.append(event("e" + std::to_string(i), "r"));
    EventLog copy = log.copy_with_room();
    EXPECT_EQ(copy, log);
    const char* text = copy.joined().data();
    // The room is an eighth of the original text. The loop stops 64 bytes short of that margin, so
    // no append can exceed it.
    const std::size_t room = log.joined().size() / 8;
    for (int i = 0; copy.joined().size() + 64 < log.joined().size() + room; ++i) {
        copy.append(event("n" + std::to_string(i), "r"));
        // The text's address must stay the same, which shows the append did not reallocate.
        ASSERT_EQ(copy.joined().data(), text) << i;
    }
    copy.truncate(log.size());
    EXPECT_EQ(copy, log);
    EXPECT_EQ(EventLog().copy_with_room(), EventLog());
}

TEST(EventLog, RemoveRoomKeepsEveryOtherEntryInOrder) {
    // Entry 2 is a number and entry 4 has a numeric roomId; "rr" shows that a room is matched
    // whole, not as a prefix.
    const Json array = Json::array({event("a", "r"), event("b", "s"), 5, event("c", "r"), event("d", 1), event("e", "rr")});
    struct Case {
        std::string room;
        std::size_t removed;
        std::vector<std::size_t> left;
    };
    const std::vector<Case> cases = {
        {"r", 2, {1, 2, 4, 5}},
        {"s", 1, {0, 2, 3, 4, 5}},
        {"x", 0, {0, 1, 2, 3, 4, 5}},
        {"", 2, {0, 1, 3, 5}},  // entries without a text roomId read as ""
    };
    for (const Case& c : cases) {
        EventLog log = EventLog::from_array(array);
        // remove_room returns how many entries it removed.
        EXPECT_EQ(log.remove_room(c.room), c.removed) << c.room;
        Json expected = Json::array();
        for (std::size_t p : c.left) expected.push_back(array[p]);
        EXPECT_EQ(bracketed(log), dump_compact(expected)) << c.room;
    }
}

}  // namespace
}  // namespace bm
