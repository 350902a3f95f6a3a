/*
 * Checks the release steps that sit between parsing and installing. verify_release_signature
 * performs strict Ed25519 verification of a payload against a 32-byte key, and ed25519_key_decodes
 * reports only whether 32 bytes encode a curve point. check_manifest applies a fixed order of
 * refusals to a parsed Manifest. The signature cases use the RFC 8032 vectors plus crafted
 * small-order points, and they tell the verifier's own errors apart from the single release
 * sentence. The manifest cases change one or two fields of a good record and expect the first
 * refusal in that order.
 */
#include "update/internal/release_steps.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace bm {
namespace {

// Dereferences without checking, so every argument must be valid hex. The empty string gives zero
// bytes, which is test 1's empty message.
Bytes hex(std::string_view text) { return *hex_decode(text); }

// Every signature that is well formed but fails to verify, the small-order cases included, yields
// this sentence, with the verifier's reason as its detail.
const Failure kInvalid("Release signature invalid", {"Ed25519 signature verification failed"});

// RFC 8032 section 7.1, tests 1 to 3.
const std::string kKey1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kSig1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";
const std::string kKey2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
const std::string kSig2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
    "b00d291612bb0c00";
const std::string kKey3 = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";
const std::string kSig3 =
    "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
    "c027beceea1ec40a";
// Test 1's signature with S + L: the same point equation, but S is not below the group order.
const std::string kSig1NonCanonicalS =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24"
    "655141438e7a101b";

// Named points used to build small-order keys and signature halves. kZero32 also serves as a zero
// S when appended to a 32-byte R.
const std::string kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";
const std::string kZero32 = "0000000000000000000000000000000000000000000000000000000000000000";
const std::string kOrder2 = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
const std::string kOrder8 = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
// y = 2 has no x on the curve.
const std::string kNotAPoint = "0200000000000000000000000000000000000000000000000000000000000000";

// Each row hex-decodes its payload, signature and key, so payload "72" is the single byte 0x72.
// The valid RFC vectors must pass. Changed messages, wrong keys, flipped bits, a non-canonical S
// and every small-order key or R must fail with kInvalid. The signature length is checked before
// the key length, as the last row shows.
TEST(ReleaseSignature, VerificationTable) {
    struct Case {
        const char* label;
        std::string payload;
        std::string signature;
        std::string key;
        std::optional<Failure> expected;  // nothing: verifies
        bool verifier_error = false;      // the verifier's own error, not the release sentence
    };
    const Case cases[] = {
        {"RFC 8032 test 1", "", kSig1, kKey1, {}},
        {"RFC 8032 test 2", "72", kSig2, kKey2, {}},
        {"RFC 8032 test 3", "af82", kSig3, kKey3, {}},
        {"other message", "73", kSig2, kKey2, kInvalid},
        {"key of another signer", "72", kSig2, kKey3, kInvalid},
        {"flipped signature bit", "", "f5" + kSig1.substr(2), kKey1, kInvalid},
        {"S not below the group order", "", kSig1NonCanonicalS, kKey1, kInvalid},
        // With a small-order key, R = identity and S = 0 satisfy the verification equation; strict refuses it.
        {"identity key, identity R, zero S", "", kIdentity + kZero32, kIdentity, kInvalid},
        {"identity key, identity R, zero S, other message", "af82", kIdentity + kZero32, kIdentity, kInvalid},
        {"small-order R with a real key", "", kOrder8 + kZero32, kKey1, kInvalid},
        {"key of order 2", "", kSig1, kOrder2, kInvalid},
        {"key of order 8", "", kSig1, kOrder8, kInvalid},
        {"key of order 4 (y = 0)", "", kSig1, kZero32, kInvalid},
        {"key that is no curve point", "", kSig1, kNotAPoint, Failure("Ed25519 public key is not a point of the curve"),
         true},
        {"63-byte signature", "", kSig1.substr(0, 126), kKey1, Failure("Ed25519 signature must be 64 bytes, not 63"),
         true},
        {"65-byte signature", "", kSig1 + "00", kKey1, Failure("Ed25519 signature must be 64 bytes, not 65"), true},
        {"31-byte key", "", kSig1, kKey1.substr(0, 62), Failure("Release key must be 32 bytes")},
        {"33-byte key", "", kSig1, kKey1 + "00", Failure("Release key must be 32 bytes")},
        {"short signature and short key: the signature first", "", kSig1.substr(0, 126), kKey1.substr(0, 62),
         Failure("Ed25519 signature must be 64 bytes, not 63"), true},
    };
    for (const auto& c : cases) {
        Status st = verify_release_signature(hex(c.payload), hex(c.signature), hex(c.key));
        if (!c.expected) {
            EXPECT_TRUE(st.ok()) << c.label << ": " << st.error().message;
            continue;
        }
        ASSERT_FALSE(st.ok()) << c.label;
        EXPECT_EQ(st.error(), *c.expected) << c.label;
        // For these rows, the verifier's own message must come through rather than being folded
        // into the release sentence.
        if (c.verifier_error) {
            EXPECT_NE(st.error().message, "Release signature invalid") << c.label;
        }
    }
}

// Decoding and verification are separate gates. Every small-order point here decodes as a key, yet
// the table above shows that verification still refuses it. The last point is kZero32 with its top
// bit set, and it decodes too.
TEST(ReleaseSignature, KeyDecodingAcceptsEveryCurvePointSmallOrderIncluded) {
    for (const std::string& point : {kKey1, kKey2, kKey3, kIdentity, kZero32, kOrder2, kOrder8,
                                     std::string("0000000000000000000000000000000000000000000000000000000000000080")})
        EXPECT_TRUE(ed25519_key_decodes(hex(point))) << point;
    EXPECT_FALSE(ed25519_key_decodes(hex(kNotAPoint)));
    // The sign bit does not change whether y decodes.
    EXPECT_FALSE(ed25519_key_decodes(hex(kNotAPoint.substr(0, 62) + "80")));
}

// Passes every check against target x86_64-unknown-linux-gnu, minimum 7 and time 999: sequence 8
// is above the minimum, expiry 1000 is after now, and the digest is 64 hex digits.
Manifest good_manifest() {
    return Manifest{1, "1.4.0", "x86_64-unknown-linux-gnu", 1, 8, 1000, "https://releases.example/b",
                    std::string(64, 'a'), 10};
}

// Each row applies one change to good_manifest and expects either one exact sentence or
// acceptance. Rows named "X before Y" break two fields at once to fix the order: format, target,
// sequence, expiry, version, size, digest, then address. The boundaries shown are: sequence must
// exceed the minimum, expiry must be later than now, version is 1 to 64 bytes and refuses plus,
// underscore, space, non-ASCII and v/1, size is 1 to 209715200 bytes, and the digest is exactly 64
// hex digits in either case.
TEST(CheckManifest, EachRefusalInItsOrder) {
    const std::string target = "x86_64-unknown-linux-gnu";
    const std::int64_t now = 999;
    const std::uint64_t minimum = 7;
    struct Case {
        const char* label;
        // A plain function pointer, so each row's lambda must capture nothing in order to convert
        // to it.
        void (*change)(Manifest&);
        std::optional<std::string> sentence;  // nothing: accepted
    };
    const Case cases[] = {
        {"good", [](Manifest&) {}, {}},
        {"schema 2", [](Manifest& m) { m.schema = 2; }, "Unsupported release/store format"},
        {"store format 0", [](Manifest& m) { m.store_format = 0; }, "Unsupported release/store format"},
        {"format before target", [](Manifest& m) { m.schema = 2; m.target = "x"; }, "Unsupported release/store format"},
        {"other Linux target", [](Manifest& m) { m.target = "aarch64-unknown-linux-gnu"; },
         "Release architecture mismatch"},
        {"target before sequence", [](Manifest& m) { m.target = "X86_64-unknown-linux-gnu"; m.sequence = 1; },
         "Release architecture mismatch"},
        {"equal sequence", [](Manifest& m) { m.sequence = 7; }, "Release is not newer than the installed release"},
        {"older sequence", [](Manifest& m) { m.sequence = 0; }, "Release is not newer than the installed release"},
        {"sequence before expiry", [](Manifest& m) { m.sequence = 7; m.expires_at = 0; },
         "Release is not newer than the installed release"},
        {"expires now", [](Manifest& m) { m.expires_at = 999; }, "Release manifest expired"},
        {"expired long ago", [](Manifest& m) { m.expires_at = INT64_MIN; }, "Release manifest expired"},
        {"expiry before version", [](Manifest& m) { m.expires_at = 1; m.version = ""; }, "Release manifest expired"},
        {"empty version", [](Manifest& m) { m.version = ""; }, "Invalid release version"},
        {"version of 65 bytes", [](Manifest& m) { m.version = std::string(65, '1'); }, "Invalid release version"},
        {"version of 64 bytes", [](Manifest& m) { m.version = std::string(64, '1'); }, {}},
        {"version with a plus", [](Manifest& m) { m.version = "1.0+build"; }, "Invalid release version"},
        {"version with an underscore", [](Manifest& m) { m.version = "1_0"; }, "Invalid release version"},
        {"version with a space", [](Manifest& m) { m.version = "1 0"; }, "Invalid release version"},
        {"version not ASCII", [](Manifest& m) { m.version = "1.\xC3\xA9"; }, "Invalid release version"},
        {"version before size", [](Manifest& m) { m.version = "v/1"; m.size = 0; }, "Invalid release version"},
        {"size 0", [](Manifest& m) { m.size = 0; }, "Invalid binary size"},
        {"size over the limit", [](Manifest& m) { m.size = 209715201; }, "Invalid binary size"},
        {"size at the limit", [](Manifest& m) { m.size = 209715200; }, {}},
        {"size before digest", [](Manifest& m) { m.size = 0; m.sha256 = ""; }, "Invalid binary size"},
        {"digest of 63 digits", [](Manifest& m) { m.sha256 = std::string(63, 'a'); }, "Invalid binary digest"},
        {"digest of 65 digits", [](Manifest& m) { m.sha256 = std::string(65, 'a'); }, "Invalid binary digest"},
        {"digest not hexadecimal", [](Manifest& m) { m.sha256 = std::string(63, 'a') + "g"; }, "Invalid binary digest"},
        {"digest in upper case", [](Manifest& m) { m.sha256 = std::string(64, 'F'); }, {}},
        {"digest before address", [](Manifest& m) { m.sha256 = ""; m.url = "http://h/"; }, "Invalid binary digest"},
        {"http address", [](Manifest& m) { m.url = "http://releases.example/b"; },
         "Release URL must use HTTPS without credentials"},
        {"address with a user", [](Manifest& m) { m.url = "https://user@releases.example/b"; },
         "Release URL must use HTTPS without credentials"},
        {"address with a password", [](Manifest& m) { m.url = "https://:secret@releases.example/b"; },
         "Release URL must use HTTPS without credentials"},
        {"address with user and password", [](Manifest& m) { m.url = "https://u:p@releases.example/b"; },
         "Release URL must use HTTPS without credentials"},
        {"upper-case scheme", [](Manifest& m) { m.url = "HTTPS://releases.example/b"; }, {}},
        {"empty user information", [](Manifest& m) { m.url = "https://@releases.example/b"; }, {}},
        {"ftp address", [](Manifest& m) { m.url = "ftp://releases.example/b"; },
         "Release URL must use HTTPS without credentials"},
    };
    for (const auto& c : cases) {
        Manifest m = good_manifest();
        c.change(m);
        // The address rule comes last. Only the https scheme passes, in any letter case, and with
        // no user or password; a bare @ with empty user information is accepted.
        Status st = check_manifest(m, target, minimum, now);
        if (!c.sentence) {
            EXPECT_TRUE(st.ok()) << c.label << ": " << st.error().message;
        } else {
            ASSERT_FALSE(st.ok()) << c.label;
            EXPECT_EQ(st.error(), Failure(*c.sentence)) << c.label;
        }
    }
}

// The sentence is the same one artifact_name gives, so check_manifest's target rule is tied to
// that function's three targets.
TEST(CheckManifest, TargetsAndAddressesTheParserRefuses) {
    // A target outside the three, given alike by the operator and the manifest, passes the comparison and is
    // refused as unknown.
    Manifest m = good_manifest();
    m.target = "riscv64gc-unknown-linux-gnu";
    Status st = check_manifest(m, "riscv64gc-unknown-linux-gnu", 7, 999);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), Failure("Unsupported release target"));

    // An address that does not parse fails with the parser's own error, and never quotes the address.
    for (const char* url : {"not a url", "https://h/a b", "://x", ""}) {
        Manifest bad = good_manifest();
        bad.url = url;
        Status refused = check_manifest(bad, "x86_64-unknown-linux-gnu", 7, 999);
        ASSERT_FALSE(refused.ok()) << url;
        EXPECT_NE(refused.error().message, "Release URL must use HTTPS without credentials") << url;
        // An empty address is exempt from the quoting check, because finding an empty string
        // always matches at position 0.
        EXPECT_TRUE(refused.error().message.find(url) == std::string::npos || std::string(url).empty()) << url;
    }
}

}  // namespace
}  // namespace bm
