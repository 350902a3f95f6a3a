/*
 * Checks that append_compact writes exactly what dump_compact writes, for a whole document, for
 * single texts and for object keys, and that it appends to the string it is given. The compact
 * helper starts from an empty string so the two outputs compare directly.
 */
#include "store/compact_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace bm {
namespace {

std::string compact(const Json& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

// A document with every kind of value the store holds, and the texts whose escaping differs.
TEST(CompactJson, MatchesTheFullSerialisationByteForByte) {
    // Keys are unordered and nested, and include an empty key and a non-ASCII one, so any
    // difference in key order or escaping shows. The numbers cover both int64 ends, the uint64
    // maximum, negative zero and fractions.
    Json doc = Json::parse(R"({
        "zeta":1,"alpha":{"nested":{"deeper":[[],{},[{"b":2,"a":1}],null,true,false]}},
        "Upper":"sorts before lower","":"empty key","\u00e9t\u00e9":"keys with unicode sort by bytes",
        "texts":["plain","quote \" and backslash \\ and slash /","tab\tnew\nline\rcr\bbs\fff",
                 "\u0000\u0001\u001f\u007f","caf\u00e9 \u65e5\u672c \ud83d\ude00","long plain text over eight bytes"],
        "numbers":[0,-1,9223372036854775807,-9223372036854775808,18446744073709551615,
                   2.5,-0.0,1e100,1.0,0.1,123456789012345.678]
    })");
    EXPECT_EQ(compact(doc), dump_compact(doc));
}

TEST(CompactJson, TextsEscapeAsTheLibraryDoes) {
    const std::string cases[] = {
        "",
        "exactly8",
        "seven b",
        std::string("nul\0inside", 10),
        std::string(1, '\x1f') + std::string(20, 'a') + "\"",
        "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",  // two, three and four bytes
        "broken \xff byte",                      // invalid: replaced
        "truncated \xe2\x82",                    // sequence cut short
        "overlong \xc0\xaf",                     // overlong slash
        "surrogate \xed\xa0\x80",                // encoded surrogate
        "above \xf4\x90\x80\x80",                // beyond U+10FFFF
        std::string(1000, 'x') + "\n" + std::string(1000, '\xc3') ,
    };
    for (const std::string& text : cases) {
        const Json value = text;
        EXPECT_EQ(compact(value), dump_compact(value)) << "for a text of " << text.size() << " bytes";
        // The same text is checked again as an object key, so key escaping must match value
        // escaping too.
        EXPECT_EQ(compact(Json::object({{text, 1}})), dump_compact(Json::object({{text, 1}})));
    }
}

TEST(CompactJson, AppendsToWhatIsThere) {
    std::string out = "prefix:";
    append_compact(out, Json::array({1, "a"}));
    // The prefix stays, so the output is added after existing content.
    EXPECT_EQ(out, "prefix:[1,\"a\"]");
}

}  // namespace
}  // namespace bm
