#include "common/json_skim.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bm {
namespace {

constexpr std::string_view kKeys[] = {"requestId", "type"};

// What the skim must give for a text `parse_json` accepted, read off the full value.
Json kept_from(const Json& value) {
    if (!value.is_object()) return nullptr;
    Json kept = Json::object();
    for (std::string_view key : kKeys) {
        if (const Json* v = find_field(value, key)) kept[std::string(key)] = v->is_string() ? *v : Json(nullptr);
    }
    return kept;
}

// The skim and the full reader agree on the text: both refuse it, or both accept it and the skim keeps what the
// full value holds under the keys.
::testing::AssertionResult agree(const std::string& text) {
    const Result<Json> full = parse_json(text);
    const Result<Json> skimmed = skim_json(text, kKeys);
    if (full.ok() != skimmed.ok())
        return ::testing::AssertionFailure() << "parse_json " << (full.ok() ? "accepts" : "refuses") << ", skim "
                                             << (skimmed.ok() ? "accepts" : "refuses");
    if (!full.ok()) {
        if (skimmed.error().message != "Invalid JSON") return ::testing::AssertionFailure() << skimmed.error().message;
        return ::testing::AssertionSuccess();
    }
    const Json expected = kept_from(*full);
    if (!json_equal(*skimmed, expected))
        return ::testing::AssertionFailure() << "kept " << dump_compact(*skimmed) << ", expected "
                                             << dump_compact(expected);
    return ::testing::AssertionSuccess();
}

std::string nested(std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

// Texts at each rule of the grammar where a cheap reader tends to differ from the full one.
const std::vector<std::string>& edge_texts() {
    static const std::vector<std::string> texts = {
        // the kept keys: placement, repeats, kinds, escapes that spell them
        R"({"type":"volume","pad":"x"})",
        R"({"pad":"{\"type\":\"envelope\"}","type":"volume"})",
        R"({"type":"envelope","type":"volume"})",
        R"({"type":"volume","type":5})",
        R"({"type":"volume","type":{"type":"envelope"}})",
        R"({"typ\u0065":"envelope"})",
        R"({"type":"envel\u006fpe","requestId":"f0000000-0000-4000-8000-0000000000aa"})",
        R"({"type\u0000":"envelope"})",
        R"({"requestId":null,"type":[1,2]})",
        R"({"requestId":"\ud83d\ude00\n\t\"\\\/\b\f\r"})",
        R"({"inner":{"type":"envelope","requestId":"x"}})",
        R"({"a":[{"type":"x"}],"type":"y"})",
        R"({})",
        R"( { "type" : "volume" } )",
        // values other than objects
        R"([1,2])", R"("text")", "5", "true", "null", "false", "[]", "[[]]", R"([{}])",
        // white space, byte order mark
        "\xEF\xBB\xBF{}", "\xEF\xBB{}", "\xEF{}", "\xEF\xBB\xBF", "{}\xEF\xBB\xBF", " \xEF\xBB\xBF{}", "\t\r\n{}\n",
        "\f{}", "\v{}", "{}\xC2\xA0",
        // numbers
        "0", "-0", "01", "-", "-01", "1.", "1.5", ".5", "1e5", "1E+5", "1e-5", "1e", "1e+", "+1", "1.5e3.2",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "1e308", "1e309", "-1e309", "1e-400", "0.0000001e-330", std::string(309, '9'), std::string(310, '9'),
        "[" + std::string(400, '1') + ".0]", "[1,2,]", "[,1]", "[1 2]", "0x10", "NaN", "Infinity", "1_000",
        // literals
        "tru", "truex", "nul", "[true,false,null]", "True", "[nulll]",
        // strings: escapes, surrogates, control characters, UTF-8
        R"("\u00e9\u20AC\uD834\uDD1E")", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\ud800\ud800")",
        R"("\ud800x")", R"("\ud800\")", R"("\u12")", R"("\u12g4")", R"("\x41")", R"("\'")", R"("\)", "\"\\",
        "\"abc", "\"a\tb\"", "\"a\nb\"", "\"\x1f\"", "\"\x7f\"", "\"\u00e9\"",
        "\"\xC2\x80\"", "\"\xC1\xBF\"", "\"\xC2\"", "\"\xDF\xBF\"", "\"\xE0\x9F\xBF\"", "\"\xE0\xA0\x80\"",
        "\"\xED\x9F\xBF\"", "\"\xED\xA0\x80\"", "\"\xEF\xBF\xBF\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF0\x90\x80\x80\"",
        "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"", "\"\x80\"",
        "\"\xE1\x80\"", "\"\xE1\x80\x41\"", "\"\xF1\x80\x80\"",
        // objects and arrays
        R"({"a"})", R"({"a":})", R"({"a" 1})", R"({a:1})", R"({"a":1,})", R"({,"a":1})", R"({"a":1 "b":2})",
        R"({1:2})", "{", "}", "[", "]", "{]", "[}", R"({"a":[}})", "{}{}", "{} x", "[] ]", "",
        // nesting at the limit and past it
        nested(kInputJsonDepth, '[', ']'), nested(kInputJsonDepth + 1, '[', ']'),
        "{\"a\":" + nested(kInputJsonDepth - 1, '[', ']') + "}", "{\"a\":" + nested(kInputJsonDepth, '[', ']') + "}",
        // NUL bytes, escaped and raw
        R"({"a":"\u0000"})", std::string("{\"a\":\"\0\"}", 9), std::string("{}\0", 3), std::string("\0", 1),
        // comments are not JSON
        "{} // x", "/* x */ {}",
    };
    return texts;
}

TEST(SkimJson, AgreesWithTheFullReaderAtEachRule) {
    for (const std::string& text : edge_texts()) EXPECT_TRUE(agree(text)) << "text: " << text;
}

// Long strings are scanned many bytes at a time: a character that ends the plain run is found at every place of a
// block and across blocks.
TEST(SkimJson, FindsEveryKindOfStopAtEveryPlaceOfALongString) {
    const std::string_view stops[] = {"\"", "\\n", "\\u00e9", "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xC0\xAF", "\xFF", " "};
    for (std::string_view stop : stops) {
        for (std::size_t at = 0; at <= 40; ++at) {
            const std::string text = R"({"type":")" + std::string(at, 'x') + std::string(stop) + std::string(40 - at, 'y') + R"("})";
            EXPECT_TRUE(agree(text)) << "text: " << text;
        }
    }
}

// Bytes that change which rule applies, for the mutations below.
constexpr std::string_view kInteresting[] = {
    "\"", "\\", "{", "}", "[", "]", ":", ",", " ", "\\u", "\\ud800", "\\udc00", "e", ".", "-", "0", "1", "\x1f",
    "\xC2", "\xE0", "\xED", "\xF0", "\xF4", "\x80", "\xBF", "\xEF\xBB\xBF", "type", "requestId", "null", "t",
};

// A fuzz-style table: each edge text and a few realistic messages, mutated by a seeded generator (inserted,
// replaced and deleted bytes, cut ends), must get the same verdict and kept values from both readers.
TEST(SkimJson, AgreesWithTheFullReaderOnMutatedTexts) {
    std::vector<std::string> seeds = edge_texts();
    seeds.insert(seeds.end(), {
        R"({"type":"envelope","id":"e","roomId":"r","kind":"init","data":"QUJD","requestId":"f0000000-0000-4000-8000-0000000000aa"})",
        R"({"type":"volume","pad":"xxxxxxxx\u00e9\n","n":[1,-2.5e3,{"k":[true,false,null]}],"type":"other"})",
        R"({"requestId":"x","type":"history","before":{"t":12,"id":"\ud83d\ude00"}})",
    });
    std::mt19937 random(20261215);
    auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
    std::size_t agreed = 0;
    for (int round = 0; round < 100; ++round) {
        for (const std::string& seed : seeds) {
            std::string text = seed;
            const std::size_t edits = 1 + below(3);
            for (std::size_t e = 0; e < edits; ++e) {
                const std::size_t at = below(text.size() + 1);
                switch (below(4)) {
                    case 0: text.insert(at, kInteresting[below(std::size(kInteresting))]); break;
                    case 1: if (at < text.size()) text[at] = static_cast<char>(random() & 0xFF); break;
                    case 2: if (at < text.size()) text.erase(at, 1 + below(3)); break;
                    default: text.resize(at); break;
                }
            }
            ASSERT_TRUE(agree(text)) << "from seed: " << seed << "\ntext: " << text;
            ++agreed;
        }
    }
    EXPECT_GT(agreed, 5000u);
}

TEST(SkimJson, KeepsOnlyTheAskedKeysOfTheTopLevelObject) {
    const Result<Json> kept =
        skim_json(R"({"type":"x","requestId":"a\"b","other":"y","inner":{"type":"z"}})", std::span(kKeys).first(1));
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(dump_compact(*kept), R"({"requestId":"a\"b"})");
}

}  // namespace
}  // namespace bm
