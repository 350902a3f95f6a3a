#include "common/json.hpp"

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(ParseJson, ReadsValuesKeepingNumberKinds) {
    auto r = parse_json(R"({"b":1,"a":[1.0,-2,18446744073709551615],"c":null} )");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(dump_compact(*r), R"({"a":[1.0,-2,18446744073709551615],"b":1,"c":null})");
    EXPECT_TRUE((*r)["b"].is_number_unsigned());
    EXPECT_TRUE((*r)["a"][0].is_number_float());
}

TEST(ParseJson, FailuresNamePlaceButNeverQuoteTheText) {
    struct Case {
        std::string text;
        const char* place;
    };
    const Case cases[] = {
        {"", "at line 1, column 0"},
        {"{\"key\": secretvalue}", "at line 1, column 9"},
        {"[1,\n2,\n  tru]", "at line 3, column "},
        {"{\"a\":1} x", "at line 1, column "},
        {"\"unterminated secret", "at line 1, column "},
        {"[1e999]", "at line 1, column "},
        // A NUL byte would otherwise end the text early and let anything after it through.
        {std::string("{\"a\":1}\0secret", 14), "NUL byte at line 1, column 8"},
        {std::string("{\"a\":1} \n\0", 10), "NUL byte at line 2, column 1"},
        {std::string("\0{}", 3), "NUL byte at line 1, column 1"},
        {std::string("[\"a\0\"]", 6), "at line 1, column "},
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        const std::string& m = r.error().message;
        EXPECT_NE(m.find(c.place), std::string::npos) << m;
        EXPECT_EQ(m.find("secret"), std::string::npos) << m;
        EXPECT_EQ(m.find("last read"), std::string::npos) << m;
        EXPECT_EQ(m.find("tru"), std::string::npos) << m;
        EXPECT_EQ(m.find("999"), std::string::npos) << m;
        EXPECT_EQ(m.find("json.exception"), std::string::npos) << m;
    }
}

TEST(ParseJson, EnforcesTheDepthLimit) {
    auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse_json(nested(128)).ok());
    auto deep = parse_json(nested(129));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message, "JSON nesting deeper than 128 levels at line 1, column 129");
    EXPECT_FALSE(parse_json(nested(3000000)).ok());  // would crash the writer if it were accepted
    EXPECT_TRUE(parse_json(nested(500), 500).ok());
    // Brackets inside strings do not count.
    EXPECT_TRUE(parse_json("[\"" + std::string(300, '[') + "\"]").ok());
    auto objects = parse_json(std::string(3, '{') + "}}}", 2);
    ASSERT_FALSE(objects.ok());
}

TEST(Dump, NeverThrowsOnInvalidUtf8AndPrettyUsesTwoSpaces) {
    Json v = Json::object({{"k", std::string("a\xff")}});
    EXPECT_EQ(dump_compact(v), "{\"k\":\"a\xef\xbf\xbd\"}");
    EXPECT_EQ(dump_pretty(Json::parse(R"({"a":[1],"b":{}})")), "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}");
}

TEST(JsonEqual, ComparesByKind) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"1", "1.0", false},
        {"1", "1", true},
        {"-1", "18446744073709551615", false},
        {"[1,{\"a\":2}]", "[1,{\"a\":2.0}]", false},
        {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", true},
        {"null", "false", false},
        {"\"x\"", "\"x\"", true},
        {"0.5", "0.5", true},
        {"{}", "[]", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_equal(Json::parse(c.a), Json::parse(c.b)), c.equal) << c.a << " vs " << c.b;
    // A signed integer built in code equals the unsigned one read from text.
    EXPECT_TRUE(json_equal(Json(5), Json::parse("5")));
    EXPECT_TRUE(json_equal(Json(std::int64_t{7}), Json(std::uint64_t{7})));
    EXPECT_FALSE(json_equal(Json(std::int64_t{-7}), Json(std::uint64_t{7})));
}

TEST(Fields, LenientReadersTreatWrongKindsAsAbsent) {
    Json v = Json::parse(R"({"s":"text","n":5,"t":true,"z":null,"o":{},"a":[1,2]})");
    EXPECT_EQ(str_field(v, "s"), "text");
    for (const char* key : {"n", "t", "z", "o", "a", "missing"}) {
        EXPECT_EQ(str_field(v, key), "") << key;
    }
    EXPECT_EQ(str_field(Json::parse(R"(["s"])"), "s"), "");
    EXPECT_EQ(array_field(v, "a").size(), 2u);
    EXPECT_TRUE(array_field(v, "s").empty());
    EXPECT_TRUE(array_field(Json(3), "a").empty());
    EXPECT_EQ(find_field(v, "z")->type(), Json::value_t::null);
    EXPECT_EQ(find_field(v, "missing"), nullptr);
    EXPECT_EQ(find_field(Json::array(), "a"), nullptr);
}

TEST(Fields, FieldOrNullReadsAbsentAndNonObjectsAsNull) {
    const Json v = Json::parse(R"({"s":"text","z":null,"o":{"k":1}})");
    EXPECT_EQ(field_or_null(v, "s"), "text");
    EXPECT_EQ(field_or_null(v, "o"), Json::parse(R"({"k":1})"));
    for (const Json& holder : {v, Json::array({v}), Json("s"), Json()}) {
        EXPECT_TRUE(field_or_null(holder, "missing").is_null()) << holder.dump();
    }
    EXPECT_TRUE(field_or_null(v, "z").is_null());
    EXPECT_TRUE(field_or_null(Json::array({v}), "s").is_null());
}

TEST(Fields, NonNegativeIntegerWhateverItsRepresentation) {
    struct Case {
        Json value;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {Json::parse("0"), 0},
        {Json::parse("18446744073709551615"), UINT64_MAX},
        {Json(std::int64_t{7}), 7},  // built in code: signed
        {Json(std::int64_t{0}), 0},
        {Json(std::int64_t{-1}), std::nullopt},
        {Json::parse("-9223372036854775808"), std::nullopt},
        {Json::parse("1.0"), std::nullopt},
        {Json("1"), std::nullopt},
        {Json(true), std::nullopt},
        {Json(), std::nullopt},
        {Json::array({1}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(non_negative_integer(c.value), c.expected) << c.value.dump();
}

TEST(Fields, StateArrayHandsBackTheArrayOrTheStateSentence) {
    Json doc = Json::parse(R"({"rooms":[],"members":{}})");
    auto rooms = state_array(doc, "rooms");
    ASSERT_TRUE(rooms.ok());
    (*rooms)->push_back(1);
    EXPECT_EQ(doc["rooms"].size(), 1u);
    EXPECT_EQ(state_array(doc, "members").error().message, "Invalid state: members");
    EXPECT_EQ(state_array(doc, "events").error().message, "Invalid state: events");
}

TEST(TextField, TrimsWhiteSpaceAndCountsCodePoints) {
    struct Case {
        Json value;
        std::size_t min;
        std::size_t max;
        const char* expected;  // nullptr: fails with "Invalid name"
    };
    const Case cases[] = {
        {"  ab  ", 1, 2, "ab"},
        {"    ", 1, 10, nullptr},
        {"    ", 0, 10, ""},
        {"\xc3\xa9", 1, 1, "\xc3\xa9"},                          // é is one character
        {"\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 2, 2, "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7"},  // flag: two
        {"\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 1, 1, nullptr},
        {12, 0, 10, nullptr},
        {nullptr, 0, 10, nullptr},
        {"\t\n\v\f\r x\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf"
         "\xe2\x81\x9f\xe3\x80\x80",
         1, 1, "x"},
        {"\xe2\x80\x8bx", 1, 2, "\xe2\x80\x8bx"},  // zero-width space is not White_Space
        {"abc", 4, 10, nullptr},
        {"abcd", 1, 3, nullptr},
    };
    for (const auto& c : cases) {
        Json holder = Json::object({{"name", c.value}});
        auto r = text_field(holder, "name", c.min, c.max);
        if (c.expected == nullptr) {
            ASSERT_FALSE(r.ok()) << c.value.dump();
            EXPECT_EQ(r.error().message, "Invalid name");
        } else {
            ASSERT_TRUE(r.ok()) << c.value.dump();
            EXPECT_EQ(*r, c.expected);
        }
    }
    EXPECT_EQ(text_field(Json::array(), "name", 0, 5).error().message, "Invalid name");
    EXPECT_EQ(text_field(Json::object(), "topic", 0, 5).error().message, "Invalid topic");
}

TEST(UuidField, ChecksTheHyphenatedFormAndKeepsTheText) {
    struct Case {
        Json value;
        const char* result;  // the value, or the failure sentence
        bool ok;
    };
    const Case cases[] = {
        {" 67E55044-10B1-426F-9247-BB680E5FE0C8 ", "67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000", true},
        {"x7e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `x` at 0", false},
        {"67e5504410b1426f9247bb680e5fe0c81234", "invalid group count: expected 5, found 1", false},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "Invalid eventId", false},
        {"67e5504410b1426f9247bb680e5fe0c8", "Invalid eventId", false},
        {42, "Invalid eventId", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9" "1", "invalid character: found `\xc3\xa9` at 34", false},
    };
    for (const auto& c : cases) {
        Json holder = Json::object({{"eventId", c.value}});
        auto r = uuid_field(holder, "eventId");
        ASSERT_EQ(r.ok(), c.ok) << c.value.dump();
        EXPECT_EQ(c.ok ? *r : r.error().message, c.result);
    }
}

TEST(Rooms, FindAndRemove) {
    Json rooms = Json::parse(R"([
        {"id":"a","type":"call"},
        {"id":"a","type":"chat","n":1},
        {"id":"b","type":"chat"},
        {"type":"chat"},
        5
    ])");
    std::span<const Json> list(rooms.get_ref<const Json::array_t&>());
    ASSERT_NE(find_chat_room(list, "a"), nullptr);
    EXPECT_EQ((*find_chat_room(list, "a"))["n"], 1);
    EXPECT_EQ((*find_room(list, "a"))["type"], "call");
    EXPECT_EQ(find_chat_room(list, "c"), nullptr);
    EXPECT_EQ((*find_chat_room(list, ""))["type"], "chat");  // only a room without an id matches ""
    remove_by_id(rooms, "a");
    EXPECT_EQ(rooms.size(), 3u);
    EXPECT_EQ(rooms[0]["id"], "b");

    Json events = Json::parse(R"([{"roomId":"r"},{"roomId":"s"},{"roomId":"r"}])");
    remove_by_room_id(events, "r");
    EXPECT_EQ(dump_compact(events), R"([{"roomId":"s"}])");
    Json not_array = Json::object();
    remove_by_id(not_array, "x");
    EXPECT_TRUE(not_array.is_object());
}

}  // namespace
}  // namespace bm
