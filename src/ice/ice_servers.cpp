/*
 * Builds the ICE server list for one call participant. `issue` starts from the static servers.
 * With an own relay configured, it appends one entry whose username and credential are HMACs of
 * the shared secret. Otherwise, with a TURN key service configured, it POSTs to the service, reads
 * the reply body under a status check and size limit, and hands it to
 * `service_servers_from_reply`, which keeps only URLs from a fixed provider list and validates the
 * result. Every failure on the service path is replaced by the single relay sentence. The issuer
 * holds only its options, an HTTP client pointer and a clock pointer.
 */
#include "ice/ice_servers.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <limits>
#include <memory>
#include <utility>

#include "common/encoding.hpp"
#include "common/outbound_http.hpp"
#include "update/await_body.hpp"

namespace bm {

namespace {

// The label and the two null separators keep the ids apart in the HMAC message, so member "a" with
// session "bc" and member "ab" with session "c" give different user keys.
constexpr std::string_view USER_KEY_LABEL = "brindlemoor-turn";
// 32 hex digits keep the first 16 bytes of the 32-byte SHA-256 HMAC.
constexpr std::size_t USER_KEY_HEX_DIGITS = 32;
// The only status the service call accepts as success.
constexpr int SERVICE_CREATED = 201;

struct ProviderUrl {
    std::string text;
    std::optional<RelayTransport> transport;  // none: the STUN URL, which passes with every transport
};

// The exact URL texts a service reply may pass on to clients. The array is built once, on first
// use.
const std::array<ProviderUrl, 7>& provider_relay_urls() {
    static const std::array<ProviderUrl, 7> urls = [] {
        const std::string stun(PROVIDER_STUN_HOST), turn(PROVIDER_TURN_HOST);
        return std::array<ProviderUrl, 7>{{
            {"stun:" + stun + ":3478", std::nullopt},
            {"turn:" + turn + ":3478?transport=udp", RelayTransport::udp},
            {"turn:" + turn + ":443?transport=udp", RelayTransport::udp},
            {"turn:" + turn + ":3478?transport=tcp", RelayTransport::tcp},
            {"turn:" + turn + ":80?transport=tcp", RelayTransport::tcp},
            {"turns:" + turn + ":5349?transport=tcp", RelayTransport::tls},
            {"turns:" + turn + ":443?transport=tcp", RelayTransport::tls},
        }};
    }();
    return urls;
}

// RFC 2104 HMAC; OpenSSL hashes a key longer than the block size first, as the RFC says.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC returns null on failure and writes the digest length into len: 32 bytes for SHA-256, 20
    // for SHA-1.
    const unsigned char* result =
        HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
             message.size(), out, &len);
    if (!result) std::abort();  // the digests are built in; failing here means a broken crypto library
    return std::string(reinterpret_cast<const char*>(out), len);
}

bool lists_turn_prefix(const Json& server) {
    for (const Json& url : array_field(server, "urls")) {
        // rfind with position 0 is a prefix test, so both "turn:" and "turns:" URLs count.
        // Elements that are not strings are skipped.
        if (url.is_string() && url.get_ref<const std::string&>().rfind("turn", 0) == 0) return true;
    }
    return false;
}

bool non_empty_string(const Json& server, std::string_view key) {
    const Json* value = find_field(server, key);
    return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// Example: now_ms 1000 and ttl 3600 give 1000 + 3,600,000 = 3,601,000. A huge ttl saturates at the
// int64 maximum instead of wrapping.
std::int64_t saturating_expiry_ms(std::uint64_t now_ms, std::uint64_t ttl_seconds) {
    const std::uint64_t at = saturating_add(now_ms, saturating_mul(ttl_seconds, 1000));
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(at > max ? max : at);
}

}  // namespace

// The cause is ignored on purpose, so no inner reason reaches the caller.
Failure relay_failure(const Failure& /*cause*/) { return Failure(std::string(RELAY_FAILURE_SENTENCE)); }

bool provider_url_allowed(const Json& url, RelayTransport transport) {
    if (!url.is_string()) return false;
    const auto& text = url.get_ref<const std::string&>();
    for (const ProviderUrl& allowed : provider_relay_urls()) {
        if (allowed.text != text) continue;
        // Only an exact text match counts, so another port or query string is dropped. A match
        // with no transport (the STUN URL) always passes. A TURN URL passes under transport "all"
        // or its own transport.
        return !allowed.transport || transport == RelayTransport::all || transport == *allowed.transport;
    }
    return false;
}

bool has_turn_url(std::span<const Json> servers) {
    for (const Json& server : servers) {
        if (server.is_object() && lists_turn_prefix(server)) return true;
    }
    return false;
}

Json own_relay_entry(const TurnRelaySettings& relay, std::string_view member_id, std::string_view session_id,
                     std::uint64_t now_seconds) {
    std::string message(USER_KEY_LABEL);
    message.push_back('\0');
    message.append(member_id);
    message.push_back('\0');
    message.append(session_id);
    // The user key is the hex SHA-256 HMAC, cut to its first 32 digits.
    const std::string user_key = hex_encode(hmac(EVP_sha256(), relay.secret, message)).substr(0, USER_KEY_HEX_DIGITS);
    // Example: now 1000 and ttl 600 give the username "1600:" followed by the key, so the expiry
    // comes first.
    const std::string username =
        std::to_string(saturating_add(now_seconds, relay.credential_ttl_seconds)) + ":" + user_key;
    // The credential is Base64 of the HMAC-SHA1 taken over the whole username, expiry included.
    const std::string credential = base64_encode(hmac(EVP_sha1(), relay.secret, username));
    return Json{{"credential", credential}, {"urls", relay.urls}, {"username", username}};
}

Result<Json> service_servers_from_reply(const IceSettings& settings, const TurnServiceSettings& service,
                                        std::string_view body) {
    // The token is plain ASCII, so looking for it in the raw bytes finds it wherever a lossy decoding would.
    if (body.find(service.token) != std::string_view::npos) return Failure("Invalid relay response");
    auto parsed = parse_json(body);
    if (!parsed) return std::move(parsed).error();
    const Json* servers = find_field(*parsed, "iceServers");
    if (!servers || !servers->is_array()) return Failure("Missing relay servers");
    // The reply's own list is validated here, and the merged list is validated again at the end.
    if (Status shape = validate_ice_servers(servers->get_ref<const Json::array_t&>()); !shape) return shape.error();

    // Static servers come first. Each service server then keeps only its allowed URLs, and a
    // server left with none is dropped whole.
    Json list = settings.static_servers;
    for (const Json& server : *servers) {
        Json kept = Json::array();
        for (const Json& url : server.at("urls")) {
            if (provider_url_allowed(url, service.transport)) kept.push_back(url);
        }
        if (kept.empty()) continue;
        Json copy = server;
        copy["urls"] = std::move(kept);
        list.push_back(std::move(copy));
    }
    const auto& all = list.get_ref<const Json::array_t&>();
    // Fails when no TURN URL remains anywhere in the merged list, static servers included.
    if (!has_turn_url(all)) return Failure("Relay missing");
    for (const Json& server : all) {
        // Every server listing a TURN URL must carry a non-empty username and credential; a
        // missing one fails the whole reply.
        if (lists_turn_prefix(server) && (!non_empty_string(server, "username") || !non_empty_string(server, "credential"))) {
            return Failure("Relay credentials missing");
        }
    }
    if (Status shape = validate_ice_servers(all); !shape) return shape.error();
    return list;
}

// Uses default options; the null http pointer selects the process-wide client, and the clock is
// the system clock.
IceIssuer::IceIssuer() : IceIssuer(Options{}, nullptr, system_clock()) {}

IceIssuer::IceIssuer(Options options, OutboundHttp* http, const Clock& clock)
    : options_(std::move(options)), http_(http ? http : &outbound_http()), clock_(&clock) {}

boost::asio::awaitable<Result<RelayAccess>> IceIssuer::issue(const IceSettings& settings, const std::string& member_id,
                                                             const std::string& session_id) const {
    RelayAccess access;
    access.ice_servers = settings.static_servers;
    // An own relay takes precedence over the service and sets no expiry.
    if (settings.relay) {
        access.ice_servers.push_back(own_relay_entry(*settings.relay, member_id, session_id, clock_->unix_seconds()));
        co_return access;
    }
    // With neither relay nor service configured, only the static servers are returned, with no
    // expiry.
    if (!settings.service) co_return access;

    const TurnServiceSettings& service = *settings.service;
    // The expiry is computed from the time before the request is sent.
    access.ice_expires_at = saturating_expiry_ms(clock_->unix_millis(), service.credential_ttl_seconds);
    OutboundRequest request;
    request.method = "POST";
    request.url = options_.service_origin + "/v1/turn/keys/" + service.key_id + "/credentials/generate-ice-servers";
    request.headers = {{"Authorization", "Bearer " + service.token}, {"Content-Type", "application/json"}};
    request.body = dump_compact(Json{{"ttl", service.credential_ttl_seconds}});
    request.timeout = options_.timeout;

    // The status is checked before the body is read, and the body is read under the reply limit. The call is
    // named before the co_await: g++ 12 destroys a temporary inside a co_await expression twice.
    auto reply = await_limited_body(*http_, std::move(request), RELAY_RESPONSE_LIMIT, SERVICE_CREATED);
    Result<std::string> body = co_await std::move(reply);
    if (!body) co_return relay_failure(body.error());
    Result<Json> servers = service_servers_from_reply(settings, service, *body);
    if (!servers) co_return relay_failure(servers.error());
    // On success the merged list replaces the static servers copied in at the start.
    access.ice_servers = std::move(*servers);
    co_return access;
}

const IceIssuer& default_ice_issuer() {
    static const IceIssuer issuer;
    return issuer;
}

}  // namespace bm
