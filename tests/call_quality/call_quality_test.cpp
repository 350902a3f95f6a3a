/*
 * Tests validation of a call quality record, which holds an audio bitrate plus camera and screen
 * layers, each with height, fps and bitrate. Table rows start from `valid_input`, replace or
 * remove one field through a JSON pointer, and compare the single error sentence. That sentence
 * names only the first bad field's key, never its layer. Other tests check that validation builds
 * a new record from the known keys alone and that the default record passes its own validation.
 * They also check that signed integers built in code are stored unsigned, like parsed ones.
 */
#include "call_quality/call_quality.hpp"

#include <gtest/gtest.h>

namespace bm {
namespace {

// Json::parse stores non-negative integers as unsigned, which is the kind values have when they
// arrive from clients.
Json parsed(const char* text) { return Json::parse(text); }

// A complete, valid record as a client would send it (parsed, so numbers are unsigned like on the wire).
Json valid_input() {
    return parsed(R"({"audioBitrate":64,
                      "camera":{"height":720,"fps":30,"bitrate":800},
                      "screen":{"height":1080,"fps":15,"bitrate":1500}})");
}

TEST(CallQuality, DefaultRecordHasTheStoredShape) {
    Json stored = default_call_quality();
    // Keys appear alphabetically inside each object, whatever order the fields have in
    // `valid_input`.
    EXPECT_EQ(dump_compact(stored),
              R"({"audioBitrate":64,"camera":{"bitrate":800,"fps":30,"height":720},)"
              R"("screen":{"bitrate":1500,"fps":15,"height":1080}})");
    // Clients echo the stored value back as the expected one; it must compare equal after a round trip.
    EXPECT_TRUE(json_equal(Json::parse(dump_compact(stored)), stored));
}

TEST(CallQuality, DefaultPassesItsOwnValidation) {
    Json stored = default_call_quality();
    // Validating the default must return it unchanged, so every default value lies within its
    // bounds.
    auto again = validate_call_quality(stored);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, default_call_quality());
}

struct FieldCase {
    const char* label;
    const char* pointer;  // JSON pointer of the field to replace in valid_input()
    const char* value;    // JSON text of the replacement; nullptr removes the field
    const char* error;    // nullptr: accepted
};

// Inclusive bounds pinned here: audioBitrate 16–128, height 240–2160, fps 5–60, bitrate 100–12000.
// Only plain integers inside those bounds pass. Refused are 64.0, 6.4e1, -64, a text, null, a bool
// and the largest unsigned 64-bit value. A missing or non-object layer is reported as height, the
// first field a layer is checked for.
TEST(CallQuality, FieldRulesAndTheirSentences) {
    const FieldCase cases[] = {
        {"audio lower bound", "/audioBitrate", "16", nullptr},
        {"audio upper bound", "/audioBitrate", "128", nullptr},
        {"audio below", "/audioBitrate", "15", "Invalid call quality: audioBitrate"},
        {"audio above", "/audioBitrate", "129", "Invalid call quality: audioBitrate"},
        {"audio fraction form", "/audioBitrate", "64.0", "Invalid call quality: audioBitrate"},
        {"audio exponent form", "/audioBitrate", "6.4e1", "Invalid call quality: audioBitrate"},
        {"audio negative", "/audioBitrate", "-64", "Invalid call quality: audioBitrate"},
        {"audio as text", "/audioBitrate", R"("64")", "Invalid call quality: audioBitrate"},
        {"audio null", "/audioBitrate", "null", "Invalid call quality: audioBitrate"},
        {"audio missing", "/audioBitrate", nullptr, "Invalid call quality: audioBitrate"},
        {"audio huge", "/audioBitrate", "18446744073709551615", "Invalid call quality: audioBitrate"},
        {"camera missing", "/camera", nullptr, "Invalid call quality: height"},
        {"camera not an object", "/camera", "[720,30,800]", "Invalid call quality: height"},
        {"camera fps above", "/camera/fps", "61", "Invalid call quality: fps"},
        {"camera fps below", "/camera/fps", "4", "Invalid call quality: fps"},
        {"camera height below", "/camera/height", "239", "Invalid call quality: height"},
        {"camera height as bool", "/camera/height", "true", "Invalid call quality: height"},
        {"camera bitrate below", "/camera/bitrate", "99", "Invalid call quality: bitrate"},
        {"screen at every upper bound", "/screen", R"({"height":2160,"fps":60,"bitrate":12000})", nullptr},
        {"screen at every lower bound", "/screen", R"({"height":240,"fps":5,"bitrate":100})", nullptr},
        {"screen bitrate above", "/screen/bitrate", "12001", "Invalid call quality: bitrate"},
        {"screen height above", "/screen/height", "2161", "Invalid call quality: height"},
        {"screen missing", "/screen", nullptr, "Invalid call quality: height"},
    };
    for (const auto& c : cases) {
        Json input = valid_input();
        // The pointer's parent locates the object that holds the field and back() gives its key.
        // Removal therefore erases one key, while replacement assigns through the full pointer.
        const Json::json_pointer at(c.pointer);
        if (c.value == nullptr) {
            input[at.parent_pointer()].erase(at.back());
        } else {
            input[at] = parsed(c.value);
        }
        auto result = validate_call_quality(input);
        if (c.error == nullptr) {
            // error() is read only when the result failed, so a passing row adds no message.
            EXPECT_TRUE(result.ok()) << c.label << ": " << (result.ok() ? "" : result.error().message);
        } else {
            // ASSERT stops the test before error() would be read from a successful result.
            ASSERT_FALSE(result.ok()) << c.label;
            EXPECT_EQ(result.error().message, c.error) << c.label;
        }
    }
}

// Fields are checked as audioBitrate, then camera, then screen, and within a layer height before
// fps. Only the first failing field is named. Input that is not an object at all fails on
// audioBitrate.
TEST(CallQuality, FirstBadFieldNamesTheSentence) {
    const struct {
        const char* label;
        const char* input;
        const char* error;
    } cases[] = {
        {"audio before camera",
         R"({"audioBitrate":1,"camera":{"height":1,"fps":1,"bitrate":1},"screen":{"height":720,"fps":30,"bitrate":800}})",
         "Invalid call quality: audioBitrate"},
        {"camera before screen",
         R"({"audioBitrate":64,"camera":{"height":720,"fps":30,"bitrate":1},"screen":{"height":1,"fps":30,"bitrate":800}})",
         "Invalid call quality: bitrate"},
        {"height before fps within a layer",
         R"({"audioBitrate":64,"camera":{"height":1,"fps":1,"bitrate":800},"screen":{"height":720,"fps":30,"bitrate":800}})",
         "Invalid call quality: height"},
        {"array input", "[64]", "Invalid call quality: audioBitrate"},
        {"number input", "64", "Invalid call quality: audioBitrate"},
        {"null input", "null", "Invalid call quality: audioBitrate"},
        {"text input", R"("default")", "Invalid call quality: audioBitrate"},
    };
    for (const auto& c : cases) {
        auto result = validate_call_quality(parsed(c.input));
        ASSERT_FALSE(result.ok()) << c.label;
        EXPECT_EQ(result.error().message, c.error) << c.label;
    }
}

// An extra top-level key and an extra layer key are both dropped. An in-range change (screen
// bitrate 2500) is kept. The source record still holds its extra key afterwards.
TEST(CallQuality, UnknownKeysAreDroppedAndValuesKept) {
    Json input = valid_input();
    input["extra"] = "x";
    input["camera"]["codec"] = "vp9";
    input["screen"]["bitrate"] = 2500;
    auto result = validate_call_quality(input);
    ASSERT_TRUE(result.ok());
    Json stored = *result;
    EXPECT_EQ(dump_compact(stored),
              R"({"audioBitrate":64,"camera":{"bitrate":800,"fps":30,"height":720},)"
              R"("screen":{"bitrate":2500,"fps":15,"height":1080}})");
    // The input is left as it was.
    EXPECT_EQ(input["extra"], "x");
}

// The `layer` below holds signed integers; validation converts them, so json_equal finds it equal
// to the parsed text.
TEST(CallQuality, ValuesBuiltInCodeCountLikeParsedOnes) {
    // A layer built from signed integers (as code does) is accepted and stored as unsigned integers.
    Json layer = {{"height", 720}, {"fps", 30}, {"bitrate", 800}};
    auto result = validate_video_layer(layer);
    ASSERT_TRUE(result.ok());
    Json stored = *result;
    EXPECT_TRUE(stored["height"].is_number_unsigned());
    EXPECT_TRUE(json_equal(stored, Json::parse(R"({"bitrate":800,"fps":30,"height":720})")));
}

}  // namespace
}  // namespace bm
