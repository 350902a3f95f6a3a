#pragma once
// The ICE servers of one call participant: the static servers, then either TURN credentials made here for the
// own relay from the shared secret, or the servers the hosted TURN key service issues on request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"
#include "ice/settings.hpp"

namespace bm {

class OutboundHttp;

struct RelayAccess {
    Json ice_servers = Json::array();           // at most 8 ICE server objects, static servers first
    std::optional<std::int64_t> ice_expires_at;  // Unix ms; only for credentials of the TURN key service
};

// The one sentence every failure of an issuance becomes; the inner reasons are never shown or written.
inline constexpr std::string_view RELAY_FAILURE_SENTENCE =
    "The voice relay could not issue access. Try joining again or contact the server host.";

// The TURN key service's API origin. Fixed in the code on purpose: an address taken from the configuration or
// the environment could send the operator's API token anywhere.
inline constexpr std::string_view TURN_SERVICE_ORIGIN = "https://rtc.live.cloudflare.com";
inline constexpr std::string_view PROVIDER_STUN_HOST = "stun.cloudflare.com";
inline constexpr std::string_view PROVIDER_TURN_HOST = "turn.cloudflare.com";

inline constexpr std::chrono::milliseconds RELAY_SERVICE_TIMEOUT{6000};
inline constexpr std::size_t RELAY_RESPONSE_LIMIT = 16384;

// Drops any failure and gives the fixed relay sentence.
Failure relay_failure(const Failure& cause);

// Whether one "urls" element of a service reply may be handed to clients under the given transport.
bool provider_url_allowed(const Json& url, RelayTransport transport);

// Whether some server lists a URL beginning "turn" (so "turn:" and "turns:").
bool has_turn_url(std::span<const Json> servers);

// The own relay's entry for one participant: username "<expiry seconds>:<32 hex digits of the user key>" and
// credential Base64(HMAC-SHA1(secret, username)). Pure computation.
Json own_relay_entry(const TurnRelaySettings& relay, std::string_view member_id, std::string_view session_id,
                     std::uint64_t now_seconds);

// Checks and filters a TURN key service reply body and gives the participant's whole list (static servers
// first). The inner sentences ("Invalid relay response", "Relay missing", ...) stay inside the issuer.
Result<Json> service_servers_from_reply(const IceSettings& settings, const TurnServiceSettings& service,
                                        std::string_view body);

class IceIssuer {
public:
    // Where and how the TURN key service is asked. Production uses the defaults; tests point the origin at a
    // local stand-in.
    struct Options {
        std::string service_origin = std::string(TURN_SERVICE_ORIGIN);
        std::chrono::milliseconds timeout = RELAY_SERVICE_TIMEOUT;
    };

    IceIssuer();  // the real service, the process-wide HTTP client, the system clock
    // `http` and `clock` must outlive the issuer; a null `http` means the process-wide client.
    IceIssuer(Options options, OutboundHttp* http, const Clock& clock);

    // The participant's servers. Takes no lock and changes no shared state; with the TURN key service it awaits
    // one HTTPS exchange on the outbound pool, and any failure becomes the fixed relay sentence.
    // The arguments must outlive the wait (the relay-access task keeps them in its own frame).
    boost::asio::awaitable<Result<RelayAccess>> issue(const IceSettings& settings, const std::string& member_id,
                                                      const std::string& session_id) const;

private:
    Options options_;
    OutboundHttp* http_;
    const Clock* clock_;
};

// The issuer of the running server.
const IceIssuer& default_ice_issuer();

}  // namespace bm
