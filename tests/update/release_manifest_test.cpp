/*
 * Checks the release-manifest reader and its helpers through their public results. parse_signed
 * and parse_manifest each accept a JSON object with named keys, or an array holding the values in
 * the record's field order, and refuse anything else with a message tested by substring.
 * manifest_to_pretty_json is checked for its exact output and for reading back to an equal record.
 * artifact_name maps three exact target strings. read_release_key decodes a hex key file, tested
 * through a fixture that writes each case into a fresh temporary directory.
 */
#include "update/release_manifest.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace bm {
namespace {

// Keys appear in the same order as the record's fields and the array form. This lets with_value
// splice any one value without disturbing the rest. The reader does not depend on that order, as
// the pretty-print test shows.
const std::string kManifestObject =
    R"({"schema":1,"version":"1.4.0","target":"x86_64-unknown-linux-gnu","store_format":1,"sequence":7,)"
    R"("expires_at":1900000000,"url":"https://releases.example/b","sha256":"ab","size":10})";

// Aggregate initialisation follows the record's field order: schema, version, target,
// store_format, sequence, expires_at, url, sha256, size. It matches kManifestObject value for
// value.
Manifest expected_manifest() {
    return Manifest{1, "1.4.0", "x86_64-unknown-linux-gnu", 1, 7, 1900000000, "https://releases.example/b", "ab", 10};
}

// The object above with one field's value text replaced.
std::string with_value(const std::string& key, const std::string& value) {
    std::string doc = kManifestObject;
    std::string marker = "\"" + key + "\":";
    // start lands on the first character of the value, just past the colon. The key must be
    // present, and every caller passes one of the object's own keys.
    auto start = doc.find(marker) + marker.size();
    // For a quoted value, the search for the end begins at its closing quote, so a comma inside
    // the string cannot end it; otherwise it begins at the value itself. For "version" the span is
    // "1.4.0" with its quotes, ended by the comma; for "size" it is 10, ended by the closing
    // brace.
    auto end = doc.find_first_of(",}", doc[start] == '"' ? doc.find('"', start + 1) : start);
    // The replacement is inserted as raw JSON text, so a string value must carry its own quotes,
    // as the "1" row for schema does.
    return doc.substr(0, start) + value + doc.substr(end);
}

// Each row feeds one input to parse_signed and either compares the decoded pair or looks for a
// fragment of the refusal message.
TEST(ParseSigned, ObjectAndArrayFormsAndTheirRefusals) {
    struct Case {
        const char* label;
        std::string input;
        // Left empty for rows the reader must refuse.
        std::optional<Signed> expected;
        std::string error_part;  // a part of the reader's error when refused
    };
    // The refusals show the rules: exactly the two keys, each given once and each a string; an
    // array of exactly two strings, where a third element is reported as trailing characters
    // rather than a wrong length; nothing but white space after the value; and no byte-order mark
    // before it. The NUL row builds its suffix with an explicit length of 2, since a plain literal
    // would end at the NUL.
    const Case cases[] = {
        {"object", R"({"payload":"cA==","signature":"c2ln"})", Signed{"cA==", "c2ln"}, ""},
        {"keys in any order", R"({"signature":"s","payload":"p"})", Signed{"p", "s"}, ""},
        {"array form", R"(["p","s"])", Signed{"p", "s"}, ""},
        {"white space around", " \t\r\n{\"payload\":\"p\",\"signature\":\"s\"}\n\r\t ", Signed{"p", "s"}, ""},
        {"escapes decoded", R"({"payload":"a\u0041\n","signature":"s"})", Signed{"aA\n", "s"}, ""},
        {"third key", R"({"payload":"p","signature":"s","extra":1})", {}, "unknown field `extra`"},
        {"unknown key lists the record's", R"({"Payload":"p"})", {}, "expected `payload` or `signature`"},
        {"duplicate key", R"({"payload":"p","payload":"q","signature":"s"})", {}, "duplicate field `payload`"},
        {"missing key", R"({"payload":"p"})", {}, "missing field `signature`"},
        {"short array", R"(["p"])", {}, "invalid length 1, expected struct Signed with 2 elements"},
        {"long array", R"(["p","s","x"])", {}, "trailing characters"},
        {"string", R"("p")", {}, "invalid type: string, expected struct Signed"},
        {"null", "null", {}, "invalid type: null, expected struct Signed"},
        {"number field", R"({"payload":1,"signature":"s"})", {}, "expected a string for field `payload`"},
        {"null field", R"({"payload":null,"signature":"s"})", {}, "invalid type: null"},
        {"nested field", R"({"payload":{},"signature":"s"})", {}, "invalid type: map"},
        {"second value after", R"({"payload":"p","signature":"s"}{})", {}, "expected end of input"},
        {"a character after", R"({"payload":"p","signature":"s"} x)", {}, "line 1"},
        {"a NUL byte after", std::string(R"({"payload":"p","signature":"s"})") + std::string("\0x", 2), {}, "NUL byte"},
        {"empty input", "", {}, "unexpected end of input"},
        {"only white space", "  \n", {}, "unexpected end of input"},
        {"byte-order mark", "\xEF\xBB\xBF[\"p\",\"s\"]", {}, "line 1"},
    };
    for (const auto& c : cases) {
        Result<Signed> r = parse_signed(c.input);
        if (c.expected) {
            // ASSERT ends the whole test at the first accepted row that fails, and the label names
            // that row.
            ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().message;
            EXPECT_EQ(*r, *c.expected) << c.label;
        } else {
            ASSERT_FALSE(r.ok()) << c.label;
            // Only a fragment is compared, so wording around it, such as position text, may vary
            // without failing the row.
            EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.label << ": " << r.error().message;
        }
    }
}

// The same nine values, given as a keyed object and as a bare array, must yield equal records. The
// array form is therefore positional, in field order.
TEST(ParseManifest, ReadsEveryFieldInEitherForm) {
    Result<Manifest> object = parse_manifest(kManifestObject);
    ASSERT_TRUE(object.ok()) << object.error().message;
    EXPECT_EQ(*object, expected_manifest());

    Result<Manifest> array = parse_manifest(
        R"([1,"1.4.0","x86_64-unknown-linux-gnu",1,7,1900000000,"https://releases.example/b","ab",10])");
    ASSERT_TRUE(array.ok()) << array.error().message;
    EXPECT_EQ(*array, expected_manifest());
}

// Each row splices one value into the otherwise valid object and checks only whether parsing
// succeeds. The limits show three ranges: schema accepts 4294967295 but not one more, sequence
// accepts 18446744073709551615 but not one more, and expires_at spans the signed 64-bit range.
// Integral numbers written with a fraction or an exponent, such as 1.0 and 1e0, are refused just
// as strings, booleans and null are.
TEST(ParseManifest, IntegerFieldsTakeOnlyIntegersInRange) {
    struct Case {
        std::string key;
        std::string value;
        bool accepted;
    };
    const Case cases[] = {
        {"schema", "1.0", false},
        {"schema", "1e0", false},
        {"schema", "4294967295", true},
        {"schema", "4294967296", false},
        {"schema", "-1", false},
        {"schema", "\"1\"", false},
        {"schema", "true", false},
        {"store_format", "null", false},
        {"sequence", "18446744073709551615", true},
        {"sequence", "18446744073709551616", false},
        {"sequence", "0", true},
        {"size", "-1", false},
        {"size", "10.5", false},
        {"expires_at", "-9223372036854775808", true},
        {"expires_at", "-9223372036854775809", false},
        {"expires_at", "9223372036854775807", true},
        {"expires_at", "9223372036854775808", false},
        {"expires_at", "-1", true},
        {"expires_at", "1E3", false},
        {"url", "null", false},
        {"url", "[]", false},
        {"version", "7", false},
    };
    for (const auto& c : cases) {
        std::string doc = with_value(c.key, c.value);
        Result<Manifest> r = parse_manifest(doc);
        // The error message is appended only for refused rows, because error() is read only when
        // ok() is false.
        EXPECT_EQ(r.ok(), c.accepted) << c.key << " = " << c.value << (r.ok() ? "" : ": " + r.error().message);
    }
    // Acceptance alone does not prove the stored value, so this reads back the minimum and
    // compares it exactly with INT64_MIN.
    Result<Manifest> extremes = parse_manifest(with_value("expires_at", "-9223372036854775808"));
    ASSERT_TRUE(extremes.ok());
    EXPECT_EQ(extremes->expires_at, INT64_MIN);
}

// Length faults differ by direction. Too few array elements name the expected count of 9, while an
// extra element is reported as trailing characters, as in parse_signed. A wrong top-level type
// names what was found. In the object form, a key given twice, an unknown key and a missing key
// each fail. A control character in an unknown key appears in the message as a backslash-u escape,
// not as the raw byte.
TEST(ParseManifest, ArrayLengthAndKeyFaults) {
    const std::string eight = R"([1,"v","t",1,7,1,"u","h"])";
    const std::string ten = R"([1,"v","t",1,7,1,"u","h",10,11])";
    struct Case {
        std::string input;
        std::string error_part;
    };
    // The duplicate and unknown rows drop the valid object's closing brace and append one more
    // key. Every other field stays present, so only that key can cause the refusal.
    const Case cases[] = {
        {eight, "invalid length 8, expected struct Manifest with 9 elements"},
        {ten, "trailing characters"},
        {"[]", "invalid length 0, expected struct Manifest with 9 elements"},
        {"7", "invalid type: integer, expected struct Manifest"},
        {"1.5", "invalid type: floating point, expected struct Manifest"},
        {R"({"schema":1})", "missing field `version`"},
        {kManifestObject.substr(0, kManifestObject.size() - 1) + R"(,"size":11})", "duplicate field `size`"},
        {kManifestObject.substr(0, kManifestObject.size() - 1) + R"(,"notes":"x"})", "unknown field `notes`"},
        {R"({"a\u0001b":1})", "unknown field `a\\u0001b`"},
    };
    for (const auto& c : cases) {
        Result<Manifest> r = parse_manifest(c.input);
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.input << ": " << r.error().message;
    }
}

// The written form puts one key per line in field order, with a two-space indent, a space after
// each colon and no final newline. Quote and backslash are escaped with a backslash, control
// characters become lowercase backslash-u escapes, and non-ASCII text is written as raw UTF-8
// bytes. The full unsigned 64-bit sequence and a negative expiry are written as plain integers.
TEST(ManifestToPrettyJson, FieldOrderIndentAndEscapes) {
    // The payload lists its keys in another order; the file follows the record's order.
    Result<Manifest> m = parse_manifest(
        R"({"size":209715200,"sha256":"AB","url":"https://h/\"q\\","expires_at":-5,"sequence":18446744073709551615,)"
        R"("store_format":1,"target":"t\u0001\u001f","version":"1.0-é","schema":1})");
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(manifest_to_pretty_json(*m),
              "{\n"
              "  \"schema\": 1,\n"
              "  \"version\": \"1.0-\xC3\xA9\",\n"
              "  \"target\": \"t\\u0001\\u001f\",\n"
              "  \"store_format\": 1,\n"
              "  \"sequence\": 18446744073709551615,\n"
              "  \"expires_at\": -5,\n"
              "  \"url\": \"https://h/\\\"q\\\\\",\n"
              "  \"sha256\": \"AB\",\n"
              "  \"size\": 209715200\n"
              "}");
    // What it writes reads back as the same record.
    Result<Manifest> again = parse_manifest(manifest_to_pretty_json(*m));
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(*again, *m);
}

// Matching is exact: a case change, a trailing space, an empty string or an unlisted target is
// refused with one sentence. Only the Windows target adds the .exe suffix.
TEST(ArtifactName, ThreeTargetsExactly) {
    EXPECT_EQ(*artifact_name("x86_64-pc-windows-msvc"), "brindlemoor-server.exe");
    EXPECT_EQ(*artifact_name("x86_64-unknown-linux-gnu"), "brindlemoor-server");
    EXPECT_EQ(*artifact_name("aarch64-unknown-linux-gnu"), "brindlemoor-server");
    for (const char* other : {"X86_64-unknown-linux-gnu", "x86_64-unknown-linux-gnu ", "", "riscv64gc-unknown-linux-gnu"}) {
        Result<std::string> r = artifact_name(other);
        ASSERT_FALSE(r.ok()) << other;
        EXPECT_EQ(r.error(), Failure("Unsupported release target"));
    }
}

// Each test gets its own directory under /tmp, removed with all its contents after the test, so
// key files never carry over between tests.
class ReleaseKeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array.
        // dir_ is read from it only after the call has succeeded.
        char pattern[] = "/tmp/bm-release-key-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Every call overwrites the same file, truncating it first, so each case sees only its own
    // content. The stream is a temporary that closes at the end of the statement, so the bytes are
    // written before the path is returned.
    std::filesystem::path write(const std::string& content) {
        auto path = dir_ / "release.key";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    std::filesystem::path dir_;
};

// The rows show what reading accepts: it trims ASCII and Unicode white space at both ends, takes
// either letter case, and decodes any even number of hex digits, including none. It refuses an odd
// count, inner white space, a 0x prefix and bytes that are not UTF-8. Length is not enforced here:
// 31, 33 and 0 bytes come back, and the 32-byte rule is applied by verify_release_signature.
TEST_F(ReleaseKeyFile, TrimmingCaseAndLength) {
    // The same 32-byte key, written as 64 digits in each letter case.
    const std::string upper = "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A";
    const std::string lower = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    struct Case {
        const char* label;
        std::string content;
        std::optional<std::size_t> length;  // decoded length, or a refusal
    };
    const Case cases[] = {
        {"upper case with CR LF", upper + "\r\n", 32},
        {"lower case, no line end", lower, 32},
        {"mixed case", "Ab" + lower.substr(2), 32},
        {"spaces and tabs around", " \t" + lower + "\t \n\n", 32},
        {"Unicode white space around", "\xE2\x80\x83" + lower + "\xC2\xA0", 32},
        {"63 digits", lower.substr(0, 63), std::nullopt},
        {"62 digits", lower.substr(0, 62), 31},
        {"66 digits", lower + "00", 33},
        {"empty", "", 0},
        {"white space inside", lower.substr(0, 32) + " " + lower.substr(32), std::nullopt},
        {"not hexadecimal", "zz" + lower.substr(2), std::nullopt},
        {"0x prefix", "0x" + lower, std::nullopt},
        {"not UTF-8", "\xFF" + lower, std::nullopt},
    };
    for (const auto& c : cases) {
        Result<Bytes> key = read_release_key(write(c.content));
        if (c.length) {
            ASSERT_TRUE(key.ok()) << c.label << ": " << key.error().message;
            EXPECT_EQ(key->size(), *c.length) << c.label;
        } else {
            EXPECT_FALSE(key.ok()) << c.label;
        }
    }
    // Decoding keeps no trace of the input's case: an upper-case file ending in CR LF encodes back
    // to the lower-case text.
    Result<Bytes> key = read_release_key(write(upper + "\r\n"));
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(hex_encode(*key), lower);
}

// The refusal carries the system's message alone, with neither the path nor a release-specific
// sentence.
TEST_F(ReleaseKeyFile, MissingFileIsTheSystemsError) {
    Result<Bytes> key = read_release_key(dir_ / "absent.key");
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), Failure("No such file or directory"));
}

}  // namespace
}  // namespace bm
