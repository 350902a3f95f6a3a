#include "domain/tokens.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "common/encoding.hpp"
#include "signer/token_signer.hpp"

namespace bm {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr const char* kCommunity = "5b0e7c1e-3f2a-4d6b-9a51-2c8e4f7d9b10";
constexpr const char* kIssuer = "https://platform.brindlemoor.test";

ManualClock clock_at(std::uint64_t seconds) {
    ManualClock clock;
    clock.set_unix_millis(seconds * 1000 + 999);  // the fraction of the current second does not count
    return clock;
}

// One platform key, one community, one member; every case starts from a valid session token.
class Tokens : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        signer_ = new TokenSigner(std::move(*TokenSigner::generate()));
        other_signer_ = new TokenSigner(std::move(*TokenSigner::generate()));
    }
    static void TearDownTestSuite() {
        delete signer_;
        delete other_signer_;
    }

    Json config() const {
        return Json{{"id", kCommunity}, {"issuer", kIssuer}, {"name", "Moor"}, {"publicJwk", signer_->public_jwk()}};
    }
    Json claims() const { return member_session_claims(kCommunity, kIssuer, member_, "Ada", kNow, 600); }
    std::string sign(const Json& c) const { return signer_->sign(c); }
    std::string with(const std::function<void(Json&)>& change) const {
        Json c = claims();
        change(c);
        return sign(c);
    }

    static TokenSigner* signer_;
    static TokenSigner* other_signer_;
    const MemberIdentity member_ = member_identity(Bytes(32, 0x5a));
    const ManualClock clock_ = clock_at(kNow);
};
TokenSigner* Tokens::signer_ = nullptr;
TokenSigner* Tokens::other_signer_ = nullptr;

std::string flip_last_signature_char(std::string token) {
    // The second-to-last character carries whole signature bits (the last one holds padding bits too).
    char& c = token[token.size() - 2];
    c = c == 'A' ? 'B' : 'A';
    return token;
}

std::string b64url(std::string_view text) {
    return base64_encode(text, Base64Alphabet::url_safe, Base64Padding::unpadded);
}

TEST_F(Tokens, ValidSessionTokenGivesProfileAndExpiry) {
    auto r = verify_session_token(config(), sign(claims()), clock_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->expires, kNow + 600);
    const Json expected{{"availability", "online"},  {"id", member_.member_id},   {"name", "Ada"},
                        {"publicKey", member_.public_key}, {"statusExpiresAt", nullptr}, {"statusText", ""}};
    EXPECT_EQ(r->profile, expected) << r->profile.dump();
}

TEST_F(Tokens, ProfileCarriesOnlyItsOwnClaims) {
    auto token = with([](Json& c) {
        c["username"] = "ada";
        c["image"] = nullptr;
        c["availability"] = "dnd";
        c["statusText"] = "away";
        c["statusExpiresAt"] = 1'700'000'123'000ull;
        c["role"] = "admin";
        c["jti"] = "x";
    });
    auto r = verify_session_token(config(), token, clock_);
    ASSERT_TRUE(r) << r.error().message;
    const Json expected{{"availability", "dnd"}, {"id", member_.member_id}, {"image", nullptr},
                        {"name", "Ada"},         {"publicKey", member_.public_key},
                        {"statusExpiresAt", 1'700'000'123'000ull}, {"statusText", "away"}, {"username", "ada"}};
    EXPECT_EQ(r->profile, expected) << r->profile.dump();
}

TEST_F(Tokens, MemberIdComesFromTheIdentityKey) {
    const std::string expected = "bm_60bf07c488aad18fda339df07e4fbc47b4f00be71711936f18d04d352ad01890";
    EXPECT_EQ(member_id_for_key(Bytes(32, 0x5a)), expected);
    EXPECT_EQ(member_.member_id, expected);
}

// A token made by an independent ES256 implementation (r || s written by it, not by our signer).
TEST(ForeignToken, Verifies) {
    const Json config{{"id", kCommunity},
                      {"issuer", kIssuer},
                      {"publicJwk",
                       {{"kty", "EC"},
                        {"crv", "P-256"},
                        {"x", "gNg3UzpdtpVaV3DHnJRb4mBQ9vgL0juxRqGdCKJlvrw"},
                        {"y", "l1nqRv1PfhPxLG76a-i_QhUmyAzGy8Vx3HnPO9NzdxU"}}}};
    const std::string token =
        "eyJhbGciOiJFUzI1NiIsInR5cCI6IkpXVCJ9."
        "eyJhdWQiOiJicmluZGxlbW9vci1zZXJ2ZXI6NWIwZTdjMWUtM2YyYS00ZDZiLTlhNTEtMmM4ZTRmN2Q5YjEwIiwiZXhwIjoxNzAwMDAwNjAw"
        "LCJpYXQiOjE3MDAwMDAwMDAsImlzcyI6Imh0dHBzOi8vcGxhdGZvcm0uYnJpbmRsZW1vb3IudGVzdCIsIm5hbWUiOiJBZGEiLCJwdWJsaWNL"
        "ZXkiOiJXbHBhV2xwYVdscGFXbHBhV2xwYVdscGFXbHBhV2xwYVdscGFXbHBhV2xvPSIsInNpZCI6InMtMSIsInN1YiI6ImJtXzYwYmYwN2M0"
        "ODhhYWQxOGZkYTMzOWRmMDdlNGZiYzQ3YjRmMDBiZTcxNzExOTM2ZjE4ZDA0ZDM1MmFkMDE4OTAifQ."
        "cL8e5XtGQ8CiMFUWlGUWWSK9qlo91ibYhsjm9DkcdxDNkTzJSDA-XFhbKykmxZCsyPdhY6nE6or1oRIv_IdS7g";
    const ManualClock clock = clock_at(kNow);
    auto r = verify_session_token(config, token, clock);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->profile["id"], "bm_60bf07c488aad18fda339df07e4fbc47b4f00be71711936f18d04d352ad01890");
    EXPECT_EQ(r->expires, kNow + 600);

    // One second after its expiry it is refused; with r and s swapped it never verified.
    const ManualClock later = clock_at(kNow + 601);
    auto expired = verify_session_token(config, token, later);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().message, "ExpiredSignature");
    const std::size_t dot = token.rfind('.');
    Bytes rs = *base64_decode(token.substr(dot + 1), Base64Alphabet::url_safe, Base64Padding::unpadded);
    std::rotate(rs.begin(), rs.begin() + 32, rs.end());
    auto swapped = verify_session_token(
        config, token.substr(0, dot + 1) + base64_encode(rs, Base64Alphabet::url_safe, Base64Padding::unpadded), clock);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message, "InvalidSignature");
}

struct Refusal {
    const char* what;
    std::function<std::string(const Tokens&)> token;
    std::string error;
};

TEST_F(Tokens, Refusals) {
    auto claim_set = [](const char* key, Json value) {
        return [key, value](const Tokens& t) { return t.with([&](Json& c) { c[key] = value; }); };
    };
    auto claim_erased = [](const char* key) {
        return [key](const Tokens& t) { return t.with([&](Json& c) { c.erase(key); }); };
    };
    auto with_header = [](Json header) {
        return [header](const Tokens& t) { return t.signer_->sign(header, t.claims()); };
    };
    const std::string other_member = member_identity(Bytes(32, 0x01)).member_id;
    std::string upper_sub = "bm_";
    for (char ch : member_identity(Bytes(32, 0x5a)).member_id.substr(3)) upper_sub += static_cast<char>(std::toupper(ch));

    const std::vector<Refusal> cases = {
        // Times.
        {"expired a second ago", claim_set("exp", kNow - 1), "ExpiredSignature"},
        {"not valid for another second", claim_set("nbf", kNow + 1), "ImmatureSignature"},
        {"nbf not a date", claim_set("nbf", "soon"), "Invalid format for claim: nbf"},
        {"nbf negative", claim_set("nbf", -1), "Invalid format for claim: nbf"},
        // Audience and issuer.
        {"another community", claim_set("aud", "brindlemoor-server:other"), "InvalidAudience"},
        {"a management ticket",
         [](const Tokens& t) {
             return t.sign(management_ticket_claims(kCommunity, kIssuer, t.member_.member_id, "owner:verify", kNow, 60));
         },
         "InvalidAudience"},
        {"audience list without us", claim_set("aud", Json::array({"a", "b"})), "InvalidAudience"},
        {"another issuer", claim_set("iss", "https://elsewhere.test"), "InvalidIssuer"},
        {"issuer list without ours", claim_set("iss", Json::array({"https://elsewhere.test", 5})), "InvalidIssuer"},
        // Algorithm and signature.
        {"ES384", with_header(Json{{"alg", "ES384"}}), "InvalidAlgorithm"},
        {"HS256", with_header(Json{{"alg", "HS256"}, {"typ", "JWT"}}), "InvalidAlgorithm"},
        {"signed by another key", [](const Tokens& t) { return t.other_signer_->sign(t.claims()); },
         "InvalidSignature"},
        {"a flipped signature bit", [](const Tokens& t) { return flip_last_signature_char(t.sign(t.claims())); },
         "InvalidSignature"},
        {"zero r and s",
         [](const Tokens& t) {
             std::string token = t.sign(t.claims());
             return token.substr(0, token.rfind('.') + 1) + base64_encode(Bytes(64, 0), Base64Alphabet::url_safe,
                                                                          Base64Padding::unpadded);
         },
         "InvalidSignature"},
        {"short signature",
         [](const Tokens& t) {
             std::string token = t.sign(t.claims());
             return token.substr(0, token.rfind('.') + 1) + base64_encode(Bytes(63, 7), Base64Alphabet::url_safe,
                                                                          Base64Padding::unpadded);
         },
         "InvalidSignature"},
        {"payload swapped after signing",
         [](const Tokens& t) {
             std::string token = t.sign(t.claims());
             const std::size_t first = token.find('.'), last = token.rfind('.');
             Json c = t.claims();
             c["name"] = "Eve";
             return token.substr(0, first + 1) + b64url(dump_compact(c)) + token.substr(last);
         },
         "InvalidSignature"},
        // Size and structure.
        {"one byte too large", [](const Tokens&) { return std::string(12001, 'a'); }, "Access ticket too large"},
        {"one dot", [](const Tokens&) { return std::string("abc.def"); }, "InvalidToken"},
        {"header not JSON", [](const Tokens& t) { return t.signer_->sign_texts("{alg", dump_compact(t.claims())); },
         "JSON error: "},
        {"header without alg", with_header(Json{{"typ", "JWT"}}), "JSON error: "},
        {"alg none", with_header(Json{{"alg", "none"}}), "JSON error: "},
        {"padded header part",
         [](const Tokens& t) {
             std::string token = t.sign(t.claims());
             return token.substr(0, token.find('.')) + "=" + token.substr(token.find('.'));
         },
         "Base64 error: "},
        // Required claims.
        {"no exp", claim_erased("exp"), "Missing required claim: exp"},
        {"exp a text", claim_set("exp", "tomorrow"), "Missing required claim: exp"},
        {"exp negative", claim_set("exp", -5), "Missing required claim: exp"},
        {"exp at 2^64", claim_set("exp", 18446744073709551616.0), "Missing required claim: exp"},
        {"no sub", claim_erased("sub"), "Missing required claim: sub"},
        {"no aud", claim_erased("aud"), "Missing required claim: aud"},
        {"aud a number", claim_set("aud", 5), "Missing required claim: aud"},
        {"aud list with a number", claim_set("aud", Json::array({std::string("brindlemoor-server:") + kCommunity, 5})),
         "Missing required claim: aud"},
        // Member session claims.
        {"no iat", claim_erased("iat"), "Invalid issue time"},
        {"fractional iat", claim_set("iat", 1.5), "Invalid issue time"},
        {"negative iat", claim_set("iat", -1), "Invalid issue time"},
        {"username null", claim_set("username", nullptr), "Invalid profile field"},
        {"username of 101 characters", claim_set("username", std::string(101, 'u')), "Invalid profile field"},
        {"image of 301 characters", claim_set("image", std::string(301, 'i')), "Invalid profile field"},
        {"statusText null", claim_set("statusText", nullptr), "Invalid profile field"},
        {"statusText of 129 characters", claim_set("statusText", std::string(129, 's')), "Invalid profile field"},
        {"unknown availability", claim_set("availability", "away"), "Invalid availability"},
        {"availability null", claim_set("availability", nullptr), "Invalid availability"},
        {"status expiry zero", claim_set("statusExpiresAt", 0), "Invalid status expiry"},
        {"status expiry fractional", claim_set("statusExpiresAt", 1.5), "Invalid status expiry"},
        {"identity key of 33 bytes", claim_set("publicKey", base64_encode(Bytes(33, 1))), "Invalid identity key"},
        {"no identity key", claim_erased("publicKey"), "Invalid identity key"},
        {"identity key without padding", claim_set("publicKey", base64_encode(Bytes(32, 0x5a), Base64Alphabet::standard,
                                                                             Base64Padding::unpadded)),
         base64_decode(base64_encode(Bytes(32, 0x5a), Base64Alphabet::standard, Base64Padding::unpadded)).error().message},
        {"sub of another member", claim_set("sub", other_member), "Identity key mismatch"},
        {"sub in upper case", claim_set("sub", upper_sub), "Identity key mismatch"},
        {"no name", claim_erased("name"), "Invalid name"},
        {"empty name", claim_set("name", ""), "Invalid name"},
        {"name of 101 characters", claim_set("name", std::string(101, 'n')), "Invalid name"},
        {"no session id from an https issuer", claim_erased("sid"), "Verified account session required"},
        {"empty session id", claim_set("sid", ""), "Verified account session required"},
        {"another device's member", claim_set("did", other_member), "Device enrollment unavailable"},
        {"fractional exp", claim_set("exp", static_cast<double>(kNow) + 10.4), "Invalid expiry"},
        // The order of the checks.
        {"size before everything", [](const Tokens&) { return std::string(12001, '.'); }, "Access ticket too large"},
        {"expiry before audience and issuer",
         [](const Tokens& t) {
             return t.with([](Json& c) {
                 c["exp"] = kNow - 1;
                 c["aud"] = "x";
                 c["iss"] = "y";
             });
         },
         "ExpiredSignature"},
        {"issuer before audience",
         [](const Tokens& t) {
             return t.with([](Json& c) {
                 c["aud"] = "x";
                 c["iss"] = "y";
             });
         },
         "InvalidIssuer"},
        {"algorithm before signature",
         [](const Tokens& t) { return flip_last_signature_char(t.signer_->sign(Json{{"alg", "RS256"}}, t.claims())); },
         "InvalidAlgorithm"},
        {"signature before claims", [](const Tokens& t) { return t.other_signer_->sign(Json{{"sub", "x"}}); },
         "InvalidSignature"},
    };
    for (const Refusal& c : cases) {
        auto r = verify_session_token(config(), c.token(*this), clock_);
        if (r) {
            ADD_FAILURE() << c.what << ": accepted";
            continue;
        }
        if (c.error.ends_with(": ") && c.error != r.error().message) {
            EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << c.what;
        } else {
            EXPECT_EQ(r.error().message, c.error) << c.what;
        }
    }
}

TEST_F(Tokens, Acceptances) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
    };
    const std::string wide_name = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "名";
        return s;
    }();
    const Case cases[] = {
        {"exp equal to now", [](Json& c) { c["exp"] = kNow; }},
        {"nbf equal to now", [](Json& c) { c["nbf"] = kNow; }},
        {"nbf in the past", [](Json& c) { c["nbf"] = 1; }},
        {"exp at the top of the range", [](Json& c) { c["exp"] = std::numeric_limits<std::uint64_t>::max(); }},
        {"no issuer claim", [](Json& c) { c.erase("iss"); }},
        {"issuer of another kind is not checked", [](Json& c) { c["iss"] = 5; }},
        {"issuer list holding ours", [](Json& c) { c["iss"] = Json::array({"https://elsewhere.test", kIssuer}); }},
        {"audience list holding ours",
         [](Json& c) { c["aud"] = Json::array({"other", std::string("brindlemoor-server:") + kCommunity}); }},
        {"did of this member", [&](Json& c) { c["did"] = member_.member_id; }},
        {"empty did is ignored", [](Json& c) { c["did"] = ""; }},
        {"did of another kind is ignored", [](Json& c) { c["did"] = 7; }},
        {"image null", [](Json& c) { c["image"] = nullptr; }},
        {"limits reached", [](Json& c) {
             c["username"] = std::string(100, 'u');
             c["image"] = std::string(300, 'i');
             c["statusText"] = std::string(128, 's');
             c["name"] = std::string(100, 'n');
         }},
        {"name of 100 multi-byte characters", [&](Json& c) { c["name"] = wide_name; }},
        {"name of blanks", [](Json& c) { c["name"] = "  "; }},
    };
    for (const Case& c : cases) {
        auto r = verify_session_token(config(), with(c.change), clock_);
        EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().message);
    }
}

TEST_F(Tokens, DevelopmentIssuerNeedsNoSessionId) {
    Json cfg = config();
    cfg["issuer"] = "http://127.0.0.1:8787";
    Json c = member_session_claims(kCommunity, "http://127.0.0.1:8787", member_, "Ada", kNow, 60);
    c.erase("sid");
    EXPECT_TRUE(verify_session_token(cfg, sign(c), clock_));
    cfg["issuer"] = kIssuer;
    c["iss"] = kIssuer;
    auto r = verify_session_token(cfg, sign(c), clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Verified account session required");
}

TEST_F(Tokens, ExactlyTheSizeLimitIsExamined) {
    // Grow a padding claim until the token is exactly 12000 bytes; a header field absorbs the lengths that
    // base64 cannot reach through the payload alone.
    std::string token;
    for (std::size_t kid = 0; kid < 4 && token.size() != kMaxTicketBytes; ++kid) {
        for (std::size_t pad = 8000; pad < 9500; ++pad) {
            Json c = claims();
            c["pad"] = std::string(pad, 'p');
            token = signer_->sign(Json{{"alg", "ES256"}, {"kid", std::string(kid, 'k')}}, c);
            if (token.size() >= kMaxTicketBytes) break;
        }
    }
    ASSERT_EQ(token.size(), kMaxTicketBytes);
    auto r = verify_session_token(config(), token, clock_);
    EXPECT_TRUE(r) << r.error().message;
}

TEST_F(Tokens, PlatformTicketReturnsThePayloadUnchanged) {
    const Json ticket = management_ticket_claims(kCommunity, kIssuer, member_.member_id, "owner:configure", kNow, 60);
    Json c = ticket;
    c["exp"] = static_cast<double>(kNow) + 0.4;  // rounds to now: still valid
    auto r = verify_platform_ticket(config(), sign(c), std::string("brindlemoor-management:") + kCommunity, clock_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c);
    EXPECT_TRUE(json_equal((*r)["exp"], c["exp"])) << "the fractional exp stays as sent";
}

TEST_F(Tokens, KeyConfigurationFaults) {
    const Json jwk = signer_->public_jwk();
    auto x_bytes = *base64_decode(jwk["x"].get<std::string>(), Base64Alphabet::url_safe, Base64Padding::unpadded);
    struct Case {
        const char* what;
        Json key;  // null: the key is removed
        std::string error;
    };
    Json not_on_curve = jwk;
    not_on_curve["y"] = jwk["x"];
    Json short_x = jwk;
    short_x["x"] = base64_encode(Bytes(x_bytes.begin(), x_bytes.end() - 1), Base64Alphabet::url_safe,
                                 Base64Padding::unpadded);
    Json padded_x = jwk;
    padded_x["x"] = base64_encode(x_bytes, Base64Alphabet::url_safe, Base64Padding::padded);
    Json no_y = jwk;
    no_y.erase("y");
    const Case cases[] = {
        {"no key", nullptr, "missing field `publicJwk`"},
        {"key not an object", "key", "invalid type for field `publicJwk`: expected a JSON Web Key object"},
        {"no y", no_y, "missing field `y`"},
        {"unknown key type", Json{{"kty", "XYZ"}}, "unknown variant for field `kty`: expected one of EC, RSA, OKP, oct"},
        {"an RSA key", Json{{"kty", "RSA"}, {"n", "AQAB"}, {"e", "AQAB"}}, "InvalidKeyFormat"},
        {"x padded", padded_x, "Base64 error: "},
        {"point not on the curve", not_on_curve, "InvalidEcdsaKey"},
        {"x of 31 bytes", short_x, "InvalidEcdsaKey"},
    };
    const std::string token = sign(claims());
    for (const Case& c : cases) {
        Json cfg = config();
        if (c.key.is_null()) cfg.erase("publicJwk");
        else cfg["publicJwk"] = c.key;
        auto r = verify_session_token(cfg, token, clock_);
        ASSERT_FALSE(r) << c.what;
        if (c.error.ends_with(": ")) {
            EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << c.what;
        } else {
            EXPECT_EQ(r.error().message, c.error) << c.what;
        }
    }
    // The crv member is read, not enforced.
    Json cfg = config();
    cfg["publicJwk"]["crv"] = "P-384";
    EXPECT_TRUE(verify_session_token(cfg, token, clock_));
    // Size comes first, even without a key.
    cfg.erase("publicJwk");
    auto r = verify_session_token(cfg, std::string(12001, 'a'), clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Access ticket too large");
}

TEST(TokenSigner, KeySurvivesItsPemText) {
    auto first = TokenSigner::generate();
    ASSERT_TRUE(first);
    const std::string pem = first->private_pem();
    EXPECT_NE(pem.find("BEGIN PRIVATE KEY"), std::string::npos);
    auto again = TokenSigner::from_private_pem(pem);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_jwk(), first->public_jwk());

    const Json jwk = first->public_jwk();
    EXPECT_EQ(jwk["kty"], "EC");
    EXPECT_EQ(jwk["crv"], "P-256");
    EXPECT_FALSE(jwk.contains("d"));
    EXPECT_EQ(first->key_set(), (Json{{"keys", Json::array({jwk})}}));

    // A token from the reloaded key verifies with the first key's JWK.
    const MemberIdentity member = new_member_identity();
    const Json cfg{{"id", kCommunity}, {"issuer", kIssuer}, {"publicJwk", jwk}};
    const ManualClock clock = clock_at(kNow);
    auto r = verify_session_token(cfg, again->sign(member_session_claims(kCommunity, kIssuer, member, "Bo", kNow, 5)),
                                  clock);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->profile["id"], member.member_id);
}

TEST(TokenSigner, RefusesOtherKeys) {
    EXPECT_FALSE(TokenSigner::from_private_pem("not a key"));
    // An Ed25519 key in PKCS#8 PEM.
    const char* ed25519 =
        "-----BEGIN PRIVATE KEY-----\n"
        "MC4CAQAwBQYDK2VwBCIEIJ+DYvh6SEqVTm50DFtMDoQikTmiCqirVv9mWG9qfSnF\n"
        "-----END PRIVATE KEY-----\n";
    auto r = TokenSigner::from_private_pem(ed25519);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Signing key is not an EC P-256 key");
}

}  // namespace
}  // namespace bm
