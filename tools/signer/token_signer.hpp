#pragma once
// A stand-in for the platform's token issuer, for tests and the development platform: an EC P-256 key,
// its public JSON Web Key and key set, and compact ES256 tokens for any header and claims.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"

struct evp_pkey_st;

namespace bm {

class TokenSigner {
public:
    // A fresh key from the system's secure random source.
    static Result<TokenSigner> generate();
    // A key kept from an earlier run (the PKCS#8 PEM text of `private_pem`); must be an EC P-256 key.
    static Result<TokenSigner> from_private_pem(std::string_view pem);

    TokenSigner(TokenSigner&&) noexcept;
    TokenSigner& operator=(TokenSigner&&) noexcept;
    ~TokenSigner();

    // Unencrypted PKCS#8 PEM of the private key. Keep it in a file readable by its owner only.
    std::string private_pem() const;

    // {"alg":"ES256","crv":"P-256","kid":<RFC 7638 thumbprint>,"kty":"EC","use":"sig","x":..,"y":..}
    Json public_jwk() const;
    // {"keys":[public_jwk()]}, the document served at "/.well-known/jwks.json".
    Json key_set() const;

    // header.payload.signature with both JSON values written compactly; `header` is used as given, so a
    // test can put any "alg" in it.
    std::string sign(const Json& header, const Json& claims) const;
    // The same with the header {"alg":"ES256","typ":"JWT"}.
    std::string sign(const Json& claims) const;
    // For malformed-token tests: the two texts are base64url-encoded (unpadded) exactly as given.
    std::string sign_texts(std::string_view header_text, std::string_view payload_text) const;
    // The raw 64-byte r||s ES256 signature of `signing_input`.
    Bytes signature(std::string_view signing_input) const;

private:
    explicit TokenSigner(evp_pkey_st* key) : key_(key) {}
    evp_pkey_st* key_ = nullptr;
};

// A member's identity key as the platform knows it: 32 key bytes, their padded standard Base64 text (the
// `publicKey` claim) and the member id "bm_" + hex SHA-256 of the bytes.
struct MemberIdentity {
    Bytes key;
    std::string public_key;
    std::string member_id;
};
MemberIdentity member_identity(const Bytes& key);
MemberIdentity new_member_identity();  // 32 fresh random bytes

// Claims of a member session token for one community: aud "brindlemoor-server:{community_id}", iss, sub
// (the member id), iat = now, exp = now + lifetime (saturating), name, publicKey and a fresh sid.
Json member_session_claims(std::string_view community_id, std::string_view issuer, const MemberIdentity& member,
                           std::string_view name, std::uint64_t now_seconds, std::uint64_t lifetime_seconds);

// Claims of an owner management ticket: aud "brindlemoor-management:{community_id}", iss, sub, scope,
// iat = now, exp = now + lifetime (saturating).
Json management_ticket_claims(std::string_view community_id, std::string_view issuer, std::string_view member_id,
                              std::string_view scope, std::uint64_t now_seconds, std::uint64_t lifetime_seconds);

}  // namespace bm
