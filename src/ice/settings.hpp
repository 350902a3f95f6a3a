#pragma once
// The relay settings, read once at start-up and read-only afterwards: static ICE servers, an own TURN relay with
// its shared secret, a hosted TURN key service.
//
// The secret and the API token live only here, in memory: they are never written, logged, shown or quoted in an
// error; the secret leaves only as a MAC key and the token only in the service request's Authorization header.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "common/json.hpp"

namespace bm {

inline constexpr std::size_t MAX_ICE_SERVERS = 8;
inline constexpr std::size_t MAX_ICE_URLS = 8;
inline constexpr std::size_t ICE_URL_MIN_BYTES = 5;
inline constexpr std::size_t ICE_URL_MAX_BYTES = 512;
inline constexpr std::size_t MAX_ICE_CREDENTIAL_BYTES = 512;
inline constexpr std::size_t RELAY_SECRET_MIN_BYTES = 32;
inline constexpr std::size_t TURN_SECRET_MAX_BYTES = 256;
inline constexpr std::size_t API_TOKEN_MAX_BYTES = 4096;

enum class RelayTransport { udp, tcp, tls, all };

// Own TURN relay ("turn" of the configuration) sharing a secret with this server.
struct TurnRelaySettings {
    Json urls;                                  // the configured "urls" array, unchanged
    std::uint64_t credential_ttl_seconds = 3600;
    std::string secret;                         // 32..256 bytes of 0x21..0x7E
};

// Hosted TURN key service ("cloudflareTurn" of the configuration).
struct TurnServiceSettings {
    std::string key_id;                         // 1..128 bytes of A-Z a-z 0-9 - _
    std::string token;                          // 32..4096 bytes, read from a file only
    std::uint64_t credential_ttl_seconds = 86400;
    RelayTransport transport = RelayTransport::all;
};

struct IceSettings {
    Json static_servers = Json::array();        // the configured "iceServers", unchanged
    std::optional<TurnServiceSettings> service;
    std::optional<TurnRelaySettings> relay;
};

// Looks up one environment variable: nothing when it is unset or its value is not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_environment();

// Builds the settings from the configuration's "iceServers", "turn" and "cloudflareTurn" and the four relay
// variables (and the secret file one of them names). Every inconsistency is a failure: there is no degraded
// mode.
Result<IceSettings> load_ice_settings(const Json& config, const EnvLookup& env);
Result<IceSettings> load_ice_settings(const Json& config);  // the process environment

// Reads a relay secret from a file that must be a regular file (a link is refused, also when it is swapped in
// between the check and the open). Drops one trailing line ending; the rest must be 32..`max` printable bytes.
Result<std::string> read_relay_secret_file(const std::string& path, std::size_t max);

// The shape of any ICE server list: at most 8 servers, each with 1..8 stun/turn URLs and optional short
// "username"/"credential" strings.
Status validate_ice_servers(std::span<const Json> servers);

// Whether a TURN relay can be offered to a call participant at all.
bool relay_available(const IceSettings& settings);

// The exact text of a transport ("udp", "tcp", "tls", "all").
std::string_view transport_text(RelayTransport transport);

}  // namespace bm
