/*
 * Checks normalize_document_shape. It fails naming the first of rooms, members, roles, events and
 * audit that is not a list. Otherwise it edits the role list in place: it appends the built-in
 * role when no role has its exact id, and fills in a missing or null position and colour. Other
 * keys and unusual entries are left as they are, and a second run changes nothing.
 */
#include "domain/normalize.hpp"

#include <gtest/gtest.h>

#include "domain/document.hpp"

namespace bm {
namespace {

Json with_roles(const char* roles) {
    // Builds a document whose other four collections are valid and that carries an unknown key.
    // Each test then varies only roles and can check that the extra key survives.
    Json doc = Json::parse(R"({"rooms":[],"members":[],"events":[],"audit":[],"extra":{"x":1}})");
    doc["roles"] = Json::parse(roles);
    return doc;
}

TEST(Normalize, RequiresTheFiveCollectionsInOrder) {
    struct Case {
        const char* doc;
        const char* error;
    };
    // The first failing collection is named, in the order rooms, members, roles, events, audit. A
    // missing collection fails the same way as one of the wrong type, and a document that is not
    // an object fails at rooms.
    const Case cases[] = {
        {R"({"rooms":[],"members":[],"roles":[],"events":[]})", "Invalid state collection: audit"},
        {R"({"rooms":{},"members":[],"roles":[],"events":[]})", "Invalid state collection: rooms"},
        {R"({"rooms":[],"members":null,"roles":[],"events":[],"audit":[]})", "Invalid state collection: members"},
        {R"({"rooms":[],"members":[],"roles":"x","events":[],"audit":[]})", "Invalid state collection: roles"},
        {R"({"rooms":[],"members":[],"roles":[],"events":5,"audit":[]})", "Invalid state collection: events"},
        {R"([])", "Invalid state collection: rooms"},
        {R"(null)", "Invalid state collection: rooms"},
    };
    for (const auto& c : cases) {
        Json doc = Json::parse(c.doc);
        Json before = doc;
        Status s = normalize_document_shape(doc);
        ASSERT_FALSE(s.ok()) << c.doc;
        EXPECT_EQ(s.error().message, c.error) << c.doc;
    }
}

TEST(Normalize, NewCommunityGainsExactlyTheBuiltInRole) {
    Json doc = initial_document(Json::parse(R"({"id":"c","name":"n","setupHash":"h"})"));
    ASSERT_TRUE(normalize_document_shape(doc).ok());
    ASSERT_EQ(doc["roles"].size(), 1u);
    EXPECT_TRUE(json_equal(doc["roles"][0], everyone_role()));
    EXPECT_TRUE(doc["roles"][0]["position"].is_number_unsigned());
}

TEST(Normalize, FillsMissingPositionsAndColours) {
    const char* everyone = R"({"id":"00000000-0000-4000-8000-000000000000","name":"Everyone","permissions":[]})";
    Json doc = with_roles((std::string("[") + everyone + R"(,
        {"id":"a","position":0,"color":"#123456"},
        {"id":"b"},
        {"id":"c","position":null,"color":null},
        {"id":"d","position":"high","color":5},
        {"id":"e","position":-3},
        null,
        "odd"
    ])")
                              .c_str());
    ASSERT_TRUE(normalize_document_shape(doc).ok());
    const Json& roles = doc["roles"];
    ASSERT_EQ(roles.size(), 8u);  // the stored built-in role counts, nothing appended
    struct Expect {
        std::size_t index;
        const char* position;
        const char* color;
    };
    // A missing or null position becomes the entry's list index plus one: b at index 2 gets 3, and
    // the null entry at index 6 gets 7. A missing or null colour becomes #99aab5. Values of
    // another type, such as "high", 5 or -3, are kept. A null entry becomes an object, and a
    // non-object such as "odd" is left alone.
    const Expect expected[] = {
        {0, "1", "\"#99aab5\""},  // the built-in role standing first gets 1, not 0
        {1, "0", "\"#123456\""},
        {2, "3", "\"#99aab5\""},
        {3, "4", "\"#99aab5\""},
        {4, "\"high\"", "5"},
        {5, "-3", "\"#99aab5\""},
        {6, "7", "\"#99aab5\""},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(dump_compact(roles[e.index]["position"]), e.position) << e.index;
        EXPECT_EQ(dump_compact(roles[e.index]["color"]), e.color) << e.index;
    }
    // Checked apart from the value, because signed and unsigned numbers print the same in the
    // dumped text.
    EXPECT_TRUE(roles[2]["position"].is_number_unsigned());
    EXPECT_EQ(roles[0]["name"], "Everyone");  // an existing built-in role is not otherwise touched
    EXPECT_EQ(roles[0]["permissions"], Json::array());
    EXPECT_EQ(dump_compact(roles[6]), R"({"color":"#99aab5","position":7})");
    EXPECT_EQ(roles[7], "odd");
    EXPECT_EQ(doc["extra"]["x"], 1);
}

TEST(Normalize, OnlyTheExactIdCountsAsTheBuiltInRole) {
    struct Case {
        const char* roles;
        std::size_t expected_size;
    };
    // Only an exact string id matches. Padding, a matching name, or the id wrapped in a list all
    // leave the role unrecognised, so everyone_role() is appended after it.
    const Case cases[] = {
        {R"([{"id":" 00000000-0000-4000-8000-000000000000 "}])", 2},
        {R"([{"id":"other","name":"@everyone"}])", 2},
        {R"([{"id":"00000000-0000-4000-8000-000000000000"}])", 1},
        {R"([{"id":["00000000-0000-4000-8000-000000000000"]}])", 2},
    };
    for (const auto& c : cases) {
        Json doc = with_roles(c.roles);
        ASSERT_TRUE(normalize_document_shape(doc).ok()) << c.roles;
        ASSERT_EQ(doc["roles"].size(), c.expected_size) << c.roles;
        if (c.expected_size == 2) {
            EXPECT_TRUE(json_equal(doc["roles"][1], everyone_role())) << c.roles;  // appended keeps position 0
        }
    }
}

// The first run gives x position 1 and the default colour and appends the built-in role. The
// second run finds everything already in shape.
TEST(Normalize, IsStableOnANormalisedDocument) {
    Json doc = with_roles(R"([{"id":"x"}])");
    ASSERT_TRUE(normalize_document_shape(doc).ok());
    Json once = doc;
    ASSERT_TRUE(normalize_document_shape(doc).ok());
    EXPECT_TRUE(json_equal(doc, once));
}

}  // namespace
}  // namespace bm
