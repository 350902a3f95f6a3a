/*
 * Wraps one OpenSSL EC P-256 private key, owned by TokenSigner and freed on destruction or
 * move-assignment, and turns it into ES256 compact tokens. A signer comes from generate() or from
 * a PEM that must hold a P-256 key; private_pem() writes it back out, and public_jwk() and
 * key_set() publish its public half. sign() serialises the header and claims, signature() makes
 * the DER ECDSA signature and repacks it as fixed-width r||s, and the three base64url parts are
 * joined with dots. The free functions build member identities and the claim sets for session
 * tokens and management tickets.
 */
#include "signer/token_signer.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/clock.hpp"
#include "common/random.hpp"

namespace bm {
namespace {

// Signing with a key we made ourselves cannot fail short of a broken library; stop rather than hand out
// a token that is not what the caller asked for.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "token signer: %s\n", what);
    std::abort();
}

std::string b64url(std::string_view data) {
    return base64_encode(data, Base64Alphabet::url_safe, Base64Padding::unpadded);
}
std::string b64url(const Bytes& data) {
    return base64_encode(data, Base64Alphabet::url_safe, Base64Padding::unpadded);
}

// Pads to exactly 32 bytes so a coordinate with leading zero bytes keeps its width; a value too
// large for 32 bytes makes BN_bn2binpad fail and aborts.
Bytes coordinate(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) fatal("cannot read the public point");
    Bytes out(32);
    const int written = BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
    BN_free(bn);
    if (written != 32) fatal("public point coordinate out of range");
    return out;
}

// Both the key type and the curve are checked because coordinate() and signature() assume 32-byte
// P-256 values; OpenSSL names that curve prime256v1.
bool is_p256(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "EC") != 1) return false;
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
    return std::string_view(group, len) == "prime256v1";
}

}  // namespace

Result<TokenSigner> TokenSigner::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (key == nullptr) {
        // Clears OpenSSL's per-thread error queue so this failure leaves nothing stale behind for
        // later calls.
        ERR_clear_error();
        return Failure("Key generation failed");
    }
    return TokenSigner(key);
}

Result<TokenSigner> TokenSigner::from_private_pem(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) fatal("out of memory");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr) {
        ERR_clear_error();
        return Failure("Unreadable signing key");
    }
    if (!is_p256(key)) {
        EVP_PKEY_free(key);
        ERR_clear_error();
        return Failure("Signing key is not an EC P-256 key");
    }
    return TokenSigner(key);
}

// Leaves the source holding null, so its destructor frees nothing and the key has one owner.
TokenSigner::TokenSigner(TokenSigner&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

TokenSigner& TokenSigner::operator=(TokenSigner&& other) noexcept {
    // Guards self-move, which would otherwise free the key and then keep the dangling pointer.
    if (this != &other) {
        EVP_PKEY_free(key_);
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}

TokenSigner::~TokenSigner() { EVP_PKEY_free(key_); }

std::string TokenSigner::private_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) fatal("out of memory");
    // The key is written unencrypted, so the file's own permissions are its only protection.
    if (PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr) != 1) fatal("cannot write the key");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // Copied out before BIO_free, which releases the buffer that data points into.
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return pem;
}

Json TokenSigner::public_jwk() const {
    const std::string x = b64url(coordinate(key_, OSSL_PKEY_PARAM_EC_PUB_X));
    const std::string y = b64url(coordinate(key_, OSSL_PKEY_PARAM_EC_PUB_Y));
    // RFC 7638 thumbprint: SHA-256 of the required members in lexicographic order, no white space.
    const std::string canonical = "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + x + "\",\"y\":\"" + y + "\"}";
    unsigned char digest[32];
    if (EVP_Digest(canonical.data(), canonical.size(), digest, nullptr, EVP_sha256(), nullptr) != 1) {
        fatal("SHA-256 failed");
    }
    // kid is derived from x and y alone, so the same key always gets the same kid across runs.
    return Json{{"alg", "ES256"},
                {"crv", "P-256"},
                {"kid", b64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest))},
                {"kty", "EC"},
                {"use", "sig"},
                {"x", x},
                {"y", y}};
}

// A key set holding this signer's single public key.
Json TokenSigner::key_set() const { return Json{{"keys", Json::array({public_jwk()})}}; }

Bytes TokenSigner::signature(std::string_view signing_input) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) fatal("out of memory");
    // The first EVP_DigestSign call only sizes the buffer; the second rewrites der_len with the
    // real length, which can be shorter, and d2i_ECDSA_SIG must use that.
    std::size_t der_len = 0;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) != 1 ||
        EVP_DigestSign(ctx, nullptr, &der_len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                       signing_input.size()) != 1) {
        fatal("cannot sign");
    }
    Bytes der(der_len);
    if (EVP_DigestSign(ctx, der.data(), &der_len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                       signing_input.size()) != 1) {
        fatal("cannot sign");
    }
    EVP_MD_CTX_free(ctx);

    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
    if (sig == nullptr) fatal("unreadable signature");
    // ES256 wants r and s each left-padded to 32 bytes and concatenated, not the DER form OpenSSL
    // produces.
    Bytes rs(64);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32) != 32) {
        fatal("signature out of range");
    }
    ECDSA_SIG_free(sig);
    return rs;
}

std::string TokenSigner::sign_texts(std::string_view header_text, std::string_view payload_text) const {
    // The signature covers these exact base64url texts, so the header and claims must not be
    // reserialised afterwards.
    std::string input = b64url(header_text) + "." + b64url(payload_text);
    const Bytes sig = signature(input);
    return input + "." + b64url(sig);
}

std::string TokenSigner::sign(const Json& header, const Json& claims) const {
    return sign_texts(dump_compact(header), dump_compact(claims));
}

// The default header declares ES256 and JWT.
std::string TokenSigner::sign(const Json& claims) const {
    return sign(Json{{"alg", "ES256"}, {"typ", "JWT"}}, claims);
}

MemberIdentity member_identity(const Bytes& key) {
    MemberIdentity identity;
    identity.key = key;
    identity.public_key = base64_encode(key);
    // The id hashes the raw key bytes, so one key always maps to one id.
    identity.member_id = "bm_" + sha256_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    return identity;
}

MemberIdentity new_member_identity() { return member_identity(random_bytes(32)); }

Json member_session_claims(std::string_view community_id, std::string_view issuer, const MemberIdentity& member,
                           std::string_view name, std::uint64_t now_seconds, std::uint64_t lifetime_seconds) {
    // exp saturates instead of wrapping: now 1000 with lifetime 86400 gives 87400, and a lifetime
    // near the uint64 maximum stays at that maximum. Each call draws a new sid, so two tokens for
    // one member still differ.
    return Json{{"aud", "brindlemoor-server:" + std::string(community_id)},
                {"exp", saturating_add(now_seconds, lifetime_seconds)},
                {"iat", now_seconds},
                {"iss", std::string(issuer)},
                {"name", std::string(name)},
                {"publicKey", member.public_key},
                {"sid", new_uuid_v4()},
                {"sub", member.member_id}};
}

Json management_ticket_claims(std::string_view community_id, std::string_view issuer, std::string_view member_id,
                              std::string_view scope, std::uint64_t now_seconds, std::uint64_t lifetime_seconds) {
    // The audience prefix differs from the session token's, and a ticket carries scope rather than
    // publicKey, name or sid.
    return Json{{"aud", "brindlemoor-management:" + std::string(community_id)},
                {"exp", saturating_add(now_seconds, lifetime_seconds)},
                {"iat", now_seconds},
                {"iss", std::string(issuer)},
                {"scope", std::string(scope)},
                {"sub", std::string(member_id)}};
}

}  // namespace bm
