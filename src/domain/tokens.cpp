/*
 * Verifies signed JSON Web Tokens against the elliptic-curve public key in the server config, and
 * turns session tokens into a member identity. verify_platform_ticket runs its steps in a fixed
 * order: size, configured key, splitting header.payload.signature, header algorithm (only ES256
 * passes), the signature, and only then the payload claims. verify_session_token calls it with an
 * audience built from the server id, then checks the profile claims, fills their defaults and ties
 * the subject to the hash of the identity key the token carries. OpenSSL objects are owned by
 * unique_ptr deleters, and verify_platform_ticket clears the OpenSSL error queue on every return.
 */
#include "domain/tokens.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

namespace bm {
namespace {

// ---- OpenSSL ownership -------------------------------------------------------------------------------
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
// Each deleter lets unique_ptr call the matching OpenSSL free function, so key building and
// verification can return early at any step without leaking.
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct SigFree { void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A refused key or signature leaves entries in the thread's OpenSSL error queue; drop them so they cannot
// be mistaken later for a fault of some unrelated TLS call on the same thread.
struct ErrorQueueGuard {
    ~ErrorQueueGuard() { ERR_clear_error(); }
};

// ---- Texts -------------------------------------------------------------------------------------------
constexpr std::string_view kSessionAudiencePrefix = "brindlemoor-server:";

// Both wrappers prefix the reader's own message, so the returned text shows whether Base64
// decoding or JSON parsing failed.
Failure base64_failure(const Failure& decoder) { return Failure("Base64 error: " + decoder.message); }
Failure json_failure(std::string_view description) { return Failure("JSON error: " + std::string(description)); }

// A view over the decoded bytes that stays valid only while `bytes` lives. It hands the decoded
// header and payload to parse_json without a copy.
std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Token parts and JWK coordinates are read with the URL-safe alphabet and no padding.
Result<Bytes> decode_b64url(std::string_view text) {
    return base64_decode(text, Base64Alphabet::url_safe, Base64Padding::unpadded);
}

// A member that must be a string: the reader's description names what is wrong.
Result<std::string_view> string_member(const Json& object, std::string_view key) {
    // A null member is reported as missing, not as having the wrong type.
    const Json* value = find_field(object, key);
    if (value == nullptr || value->is_null()) return Failure("missing field `" + std::string(key) + "`");
    if (!value->is_string()) return Failure("invalid type for field `" + std::string(key) + "`: expected a string");
    return std::string_view(value->get_ref<const std::string&>());
}

// ---- The configured key ------------------------------------------------------------------------------
// What step "read the key" knows of a JSON Web Key: its type and, for an elliptic-curve key, its
// coordinates. Other key types are readable but cannot verify ES256.
struct JwkView {
    // x and y view strings inside the config JSON, so the config must outlive this view. They stay
    // empty unless the key type is EC.
    bool elliptic = false;
    std::string_view x;
    std::string_view y;
};

// Each key type must carry its required members as strings, or the read fails. For EC the crv
// value must be present, but it is not compared, since p256_public_key always builds a P-256 key.
Result<JwkView> read_jwk(const Json& config) {
    const Json* jwk = find_field(config, "publicJwk");
    if (jwk == nullptr || jwk->is_null()) return Failure("missing field `publicJwk`");
    if (!jwk->is_object()) return Failure("invalid type for field `publicJwk`: expected a JSON Web Key object");
    auto kty = string_member(*jwk, "kty");
    if (!kty) return kty.error();
    JwkView view;
    if (*kty == "EC") {
        // All three members are checked first, so the dereferences below only ever see successful
        // results.
        for (const char* key : {"crv", "x", "y"}) {
            auto member = string_member(*jwk, key);
            if (!member) return member.error();
        }
        view.elliptic = true;
        view.x = *string_member(*jwk, "x");
        view.y = *string_member(*jwk, "y");
    } else if (*kty == "RSA") {
        for (const char* key : {"n", "e"}) {
            if (auto member = string_member(*jwk, key); !member) return member.error();
        }
    } else if (*kty == "OKP") {
        for (const char* key : {"crv", "x"}) {
            if (auto member = string_member(*jwk, key); !member) return member.error();
        }
    } else if (*kty == "oct") {
        if (auto member = string_member(*jwk, "k"); !member) return member.error();
    } else {
        return Failure("unknown variant for field `kty`: expected one of EC, RSA, OKP, oct");
    }
    return view;
}

// The uncompressed point 04 || x || y as a P-256 public key, refused unless it lies on the curve
// (EVP_PKEY_fromdata alone does not check that).
Pkey p256_public_key(const Bytes& x, const Bytes& y) {
    // Each coordinate must be exactly 32 bytes. The point is 1 + 32 + 32 = 65 bytes, with x at
    // offsets 1 to 32 and y at 33 to 64.
    if (x.size() != 32 || y.size() != 32) return nullptr;
    std::array<unsigned char, 65> point{};
    point[0] = 0x04;
    std::copy(x.begin(), x.end(), point.begin() + 1);
    std::copy(y.begin(), y.end(), point.begin() + 33);

    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
        return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
    Pkey key(raw);

    // A failure while building or checking the key yields null, and the caller reports every null
    // as InvalidEcdsaKey.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

// ES256 carries the signature as the raw 64-byte r || s; OpenSSL verifies the DER ECDSA-Sig-Value.
bool es256_verify(EVP_PKEY* key, std::string_view signing_input, const Bytes& rs) {
    // A signature of any length other than 64 is refused. r is the first 32 bytes and s the last
    // 32, both read big-endian by BN_bin2bn.
    if (rs.size() != 64) return false;
    std::unique_ptr<BIGNUM, BnFree> r(BN_bin2bn(rs.data(), 32, nullptr));
    std::unique_ptr<BIGNUM, BnFree> s(BN_bin2bn(rs.data() + 32, 32, nullptr));
    // A zero r or s is refused before any DER is built.
    if (!r || !s || BN_is_zero(r.get()) || BN_is_zero(s.get())) return false;
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
    // ECDSA_SIG_set0 takes both numbers only when it returns 1. If it fails, r and s are still
    // freed by their own unique_ptrs.
    r.release();  // owned by sig now
    s.release();
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_len <= 0) return false;
    // i2d_ECDSA_SIG allocated the DER buffer with OpenSSL's allocator, so it is released with
    // OPENSSL_free.
    std::unique_ptr<unsigned char, decltype([](unsigned char* p) { OPENSSL_free(p); })> der_owner(der);

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Only a result of exactly 1 counts as a valid signature; 0 and negative error results both
    // yield false.
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len),
                            reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

// ---- Claims ------------------------------------------------------------------------------------------
// A claim that is missing or null counts as absent.
const Json* claim(const Json& claims, std::string_view key) {
    const Json* value = find_field(claims, key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

// NumericDate: a JSON number of seconds, non-negative and below 2^64; a fraction rounds to the nearest second.
std::optional<std::uint64_t> numeric_date(const Json& value) {
    // Integer values are handled by non_negative_integer. Floats are range-checked here before the
    // cast.
    if (value.is_number_integer()) return non_negative_integer(value);
    if (value.is_number_float()) {
        const double v = value.get<double>();
        constexpr double kTwoTo64 = 18446744073709551616.0;
        // Written as negated comparisons so that NaN fails too, and 2^64 itself is out of range.
        // Example: 12.6 passes and rounds to 13.
        if (!(v >= 0.0) || !(v < kTwoTo64)) return std::nullopt;
        const double rounded = std::round(v);
        // Kept so that the cast never receives a value equal to 2^64.
        if (!(rounded < kTwoTo64)) return std::nullopt;
        return static_cast<std::uint64_t>(rounded);
    }
    return std::nullopt;
}

// An empty array counts as a string array. As aud it passes the presence check and then fails the
// audience match.
bool is_string_array(const Json& value) {
    if (!value.is_array()) return false;
    for (const Json& e : value) {
        if (!e.is_string()) return false;
    }
    return true;
}

// A string, or an array one of whose strings, equals `expected`.
bool names(const Json& value, std::string_view expected) {
    if (value.is_string()) return value.get_ref<const std::string&>() == expected;
    if (value.is_array()) {
        for (const Json& e : value) {
            if (e.is_string() && e.get_ref<const std::string&>() == expected) return true;
        }
    }
    return false;
}

// A float fails this check, so an exp that numeric_date accepted with a fraction is still refused
// by verify_session_token.
bool is_non_negative_integer(const Json& value) { return value.is_number_unsigned(); }

}  // namespace

// The id is bm_ followed by sha256_hex of the raw key bytes, so the same key always maps to the
// same member id.
std::string member_id_for_key(const Bytes& identity_key) {
    const std::string_view bytes(reinterpret_cast<const char*>(identity_key.data()), identity_key.size());
    return "bm_" + sha256_hex(bytes);
}

Result<Json> verify_platform_ticket(const Json& config, std::string_view token, std::string_view audience,
                                    const Clock& clock) {
    // Declared first so the guard's destructor runs on every return path, success included.
    ErrorQueueGuard clear_openssl_errors;

    // 1. Size before anything else.
    if (token.size() > kMaxTicketBytes) return Failure("Access ticket too large");

    // 2, 3. The configured key and its coordinates.
    auto jwk = read_jwk(config);
    if (!jwk) return jwk.error();
    // The coordinates are decoded before the token is examined, so a bad configured key fails
    // every token with the same message.
    Bytes x, y;
    if (jwk->elliptic) {
        auto dx = decode_b64url(jwk->x);
        if (!dx) return base64_failure(dx.error());
        auto dy = decode_b64url(jwk->y);
        if (!dy) return base64_failure(dy.error());
        x = std::move(*dx);
        y = std::move(*dy);
    }

    // 4. Expectations.
    const std::string_view issuer = str_field(config, "issuer");

    // 5. Split at the last dot (signature), then at the last dot of the rest (payload).
    const std::size_t sig_dot = token.rfind('.');
    // Example: for a.b.c the last dot is at 3 and the one before it at 1, giving header a, payload
    // b, signature c and signing input a.b. A token whose only dot comes first is refused here,
    // since sig_dot - 1 would wrap.
    if (sig_dot == std::string_view::npos || sig_dot == 0) return Failure("InvalidToken");
    const std::size_t payload_dot = token.rfind('.', sig_dot - 1);
    if (payload_dot == std::string_view::npos) return Failure("InvalidToken");
    // With more than two dots, every extra dot ends up inside the header part.
    const std::string_view header_part = token.substr(0, payload_dot);
    const std::string_view payload_part = token.substr(payload_dot + 1, sig_dot - payload_dot - 1);
    const std::string_view signature_part = token.substr(sig_dot + 1);
    const std::string_view signing_input = token.substr(0, sig_dot);

    // 6, 7. Header and its algorithm.
    auto header_bytes = decode_b64url(header_part);
    if (!header_bytes) return base64_failure(header_bytes.error());
    auto header = parse_json(as_text(*header_bytes));
    if (!header) return json_failure(header.error().message);
    if (!header->is_object()) return json_failure("invalid type: expected a JSON object for the header");
    auto alg = string_member(*header, "alg");
    if (!alg) return json_failure(alg.error().message);
    static constexpr std::array<std::string_view, 12> kKnownAlgorithms = {
        "HS256", "HS384", "HS512", "ES256", "ES384", "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};
    // A name outside this list fails as a JSON error, while a listed name other than ES256 fails
    // as InvalidAlgorithm.
    if (std::find(kKnownAlgorithms.begin(), kKnownAlgorithms.end(), *alg) == kKnownAlgorithms.end()) {
        return json_failure("unknown variant for field `alg`");
    }
    if (*alg != "ES256") return Failure("InvalidAlgorithm");

    // 8. The verifier.
    if (!jwk->elliptic) return Failure("InvalidKeyFormat");
    // A key that is not EC has already failed as InvalidKeyFormat. Here the EC coordinates must
    // also form a valid P-256 point.
    Pkey key = p256_public_key(x, y);
    if (!key) return Failure("InvalidEcdsaKey");

    // 9. Signature over the ASCII text header.payload.
    auto signature = decode_b64url(signature_part);
    if (!signature) return base64_failure(signature.error());
    // The signature is checked before the payload is decoded, so the claims of a token with a bad
    // signature are never parsed.
    if (!es256_verify(key.get(), signing_input, *signature)) return Failure("InvalidSignature");

    // 10. Payload.
    auto payload_bytes = decode_b64url(payload_part);
    if (!payload_bytes) return base64_failure(payload_bytes.error());
    auto claims = parse_json(as_text(*payload_bytes));
    if (!claims) return json_failure(claims.error().message);

    // 11. Required claims, present and well-formed.
    const Json* exp = claim(*claims, "exp");
    // A missing or null exp, a non-number, and a float outside the NumericDate range all report as
    // a missing claim.
    std::optional<std::uint64_t> exp_value = exp ? numeric_date(*exp) : std::nullopt;
    if (!exp_value) return Failure("Missing required claim: exp");
    const Json* sub = claim(*claims, "sub");
    if (sub == nullptr || !sub->is_string()) return Failure("Missing required claim: sub");
    const Json* aud = claim(*claims, "aud");
    // aud must be a string or an array made only of strings, so a mixed array fails here.
    if (aud == nullptr || !(aud->is_string() || is_string_array(*aud))) return Failure("Missing required claim: aud");

    // 12. nbf, when present, must be a NumericDate.
    std::optional<std::uint64_t> nbf_value;
    if (const Json* nbf = claim(*claims, "nbf")) {
        nbf_value = numeric_date(*nbf);
        if (!nbf_value) return Failure("Invalid format for claim: nbf");
    }

    // 13, 14. Times, without leeway. The leeway is added saturating so the comparison never wraps.
    constexpr std::uint64_t kLeewaySeconds = 0;
    const std::uint64_t now = clock.unix_seconds();
    // With zero leeway, an exp equal to now is still accepted, and an exp one second before now is
    // expired. An nbf equal to now is accepted too.
    if (saturating_add(*exp_value, kLeewaySeconds) < now) return Failure("ExpiredSignature");
    if (nbf_value && *nbf_value > saturating_add(now, kLeewaySeconds)) return Failure("ImmatureSignature");

    // 15. Issuer, when the token names one. A string or an array of strings is checked; an array must
    // hold the issuer among its strings.
    if (const Json* iss = claim(*claims, "iss"); iss != nullptr && (iss->is_string() || iss->is_array())) {
        // An iss of any other type, such as a number, is not checked at all.
        if (!names(*iss, issuer)) return Failure("InvalidIssuer");
    }

    // 16. Audience.
    if (!names(*aud, audience)) return Failure("InvalidAudience");

    // The claims are returned whole, and callers check any claim beyond the ones above.
    return std::move(*claims);
}

Result<SessionIdentity> verify_session_token(const Json& config, std::string_view token, const Clock& clock) {
    // Example: a config id of s1 gives the fixed prefix followed by s1, so a ticket issued for
    // another server fails with InvalidAudience.
    const std::string audience = std::string(kSessionAudiencePrefix) + std::string(str_field(config, "id"));
    auto verified = verify_platform_ticket(config, token, audience, clock);
    if (!verified) return verified.error();
    Json claims = std::move(*verified);

    // Issue time: a non-negative integer, never compared with the clock.
    const Json* iat = find_field(claims, "iat");
    // A missing or fractional iat fails here, even though the platform step never looked at iat.
    if (iat == nullptr || !is_non_negative_integer(*iat)) return Failure("Invalid issue time");

    // Profile fields, each optional.
    auto text_within = [](const Json& value, std::size_t max_chars) {
        // Limits count code points, not bytes, so a name of 100 multi-byte letters still passes.
        return value.is_string() && count_code_points(value.get_ref<const std::string&>()) <= max_chars;
    };
    if (const Json* v = find_field(claims, "username"); v != nullptr && !text_within(*v, 100)) {
        return Failure("Invalid profile field");
    }
    // Only image may be null. username and statusText, when present, must be strings within their
    // limits.
    if (const Json* v = find_field(claims, "image"); v != nullptr && !v->is_null() && !text_within(*v, 300)) {
        return Failure("Invalid profile field");
    }
    if (const Json* v = find_field(claims, "statusText"); v != nullptr && !text_within(*v, 128)) {
        return Failure("Invalid profile field");
    }
    if (const Json* v = find_field(claims, "availability"); v != nullptr) {
        // A non-string availability becomes an empty view, and so it fails the list check.
        const std::string_view a = v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : "";
        if (a != "online" && a != "idle" && a != "dnd" && a != "invisible") return Failure("Invalid availability");
    }
    if (const Json* v = find_field(claims, "statusExpiresAt"); v != nullptr) {
        // statusExpiresAt may be null or a positive unsigned integer; 0 is refused.
        const bool positive = v->is_number_unsigned() && v->get<std::uint64_t>() > 0;
        if (!v->is_null() && !positive) return Failure("Invalid status expiry");
    }

    // Defaults are filled only after validation. These three keys are therefore always present
    // when the profile is copied below.
    if (!claims.contains("availability")) claims["availability"] = "online";
    if (!claims.contains("statusText")) claims["statusText"] = "";
    if (!claims.contains("statusExpiresAt")) claims["statusExpiresAt"] = nullptr;

    // Identity key and the member id derived from it.
    auto key = base64_decode(str_field(claims, "publicKey"), Base64Alphabet::standard, Base64Padding::padded);
    if (!key) return key.error();
    if (key->size() != 32) return Failure("Invalid identity key");
    const std::string member_id = member_id_for_key(*key);
    // sub must equal the id derived from the carried key, so a token cannot claim an identity
    // whose key it does not carry.
    if (str_field(claims, "sub") != member_id) return Failure("Identity key mismatch");

    const Json* name = find_field(claims, "name");
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty() ||
        count_code_points(name->get_ref<const std::string&>()) > 100) {
        return Failure("Invalid name");
    }

    // A production platform must vouch for a verified account session; a development issuer need not.
    if (str_field(config, "issuer").starts_with("https:")) {
        const Json* sid = find_field(claims, "sid");
        if (sid == nullptr || !sid->is_string() || sid->get_ref<const std::string&>().empty()) {
            return Failure("Verified account session required");
        }
    }

    // An empty or non-string did is ignored, but a non-empty string must equal the member id.
    if (const Json* did = find_field(claims, "did"); did != nullptr && did->is_string() &&
                                                     !did->get_ref<const std::string&>().empty() &&
                                                     did->get_ref<const std::string&>() != member_id) {
        return Failure("Device enrollment unavailable");
    }

    const Json* exp = find_field(claims, "exp");
    // The platform step accepted exp as a NumericDate. This narrower check also refuses a
    // fractional exp before it is read as an unsigned integer.
    if (exp == nullptr || !is_non_negative_integer(*exp)) return Failure("Invalid expiry");

    SessionIdentity identity;
    identity.expires = exp->get<std::uint64_t>();
    Json profile = Json::object();
    // Only these keys reach the profile, and only when present, so sub, sid, did and any other
    // claims are left out. The id is then set from the derived member id.
    for (const char* key_name : {"name", "publicKey", "username", "image", "availability", "statusText",
                                 "statusExpiresAt"}) {
        if (const auto it = claims.find(key_name); it != claims.end()) profile[key_name] = *it;
    }
    profile["id"] = member_id;
    identity.profile = std::move(profile);
    return identity;
}

std::optional<std::string_view> bearer_credential(std::string_view authorization) {
    constexpr std::string_view kBearer = "Bearer ";
    // The prefix match is case-sensitive and needs the single space. For example, Bearer abc
    // yields abc, and Bearer followed only by the space yields an empty view.
    if (!authorization.starts_with(kBearer)) return std::nullopt;
    return authorization.substr(kBearer.size());
}

}  // namespace bm
