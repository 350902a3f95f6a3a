#pragma once
// Offline verification of platform-signed tokens (compact ES256 JWS) with the platform key that setup
// stored in the configuration (`publicJwk`). Nothing is cached: the key is read on every call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/encoding.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"

namespace bm {

// Tokens longer than this are refused before anything else is looked at.
constexpr std::size_t kMaxTicketBytes = 12000;

// Checks size, structure, algorithm (ES256 only), signature, exp/nbf (no leeway), issuer and audience.
// Result: the payload exactly as decoded. Used directly for owner management tickets with the audience
// "brindlemoor-management:{id}".
Result<Json> verify_platform_ticket(const Json& config, std::string_view token, std::string_view audience,
                                    const Clock& clock);

// A verified member session token: the member's profile and the token's exp in Unix seconds.
struct SessionIdentity {
    Json profile;  // MemberProfile: availability, id, image?, name, publicKey, statusExpiresAt, statusText, username?
    std::uint64_t expires = 0;
};

// Verifies a member session token for this community (audience "brindlemoor-server:{id}") and builds the
// member's profile from its claims.
Result<SessionIdentity> verify_session_token(const Json& config, std::string_view token, const Clock& clock);

// The credential of an "Authorization" value of the session scheme: what follows exactly "Bearer " (possibly
// empty, untrimmed); none for any other value.
std::optional<std::string_view> bearer_credential(std::string_view authorization);

// "bm_" followed by the lower-case hex SHA-256 of the member's identity key bytes.
std::string member_id_for_key(const Bytes& identity_key);

}  // namespace bm
