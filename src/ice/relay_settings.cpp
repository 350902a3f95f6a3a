/*
 * Builds the ICE relay settings from the JSON configuration and four environment variables.
 * load_ice_settings first copies and validates the static "iceServers" list. It then reads all
 * four variables and hands the settings to exactly one of load_service (the "cloudflareTurn"
 * section) or load_relay (the "turn" section); with neither section, it returns the static servers
 * alone. Both loaders take the settings by value and return them with their own member filled, so
 * a failure leaves nothing half-built. Secrets and tokens are read from files through
 * read_relay_secret_file, and error texts never quote them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>

#include "ice/internal/text.hpp"
#include "ice/settings.hpp"

namespace bm {

namespace {

// The token comes only from the file the second variable names; the TURN secret comes from either
// of the last two variables, and load_ice_settings refuses both at once.
constexpr const char* ENV_SERVICE_KEY_ID = "BRINDLEMOOR_CLOUDFLARE_TURN_KEY_ID";
constexpr const char* ENV_SERVICE_TOKEN_FILE = "BRINDLEMOOR_CLOUDFLARE_TURN_TOKEN_FILE";
constexpr const char* ENV_TURN_SECRET = "BRINDLEMOOR_TURN_SECRET";
constexpr const char* ENV_TURN_SECRET_FILE = "BRINDLEMOOR_TURN_SECRET_FILE";

// The TTL bounds are in seconds: an own relay allows 10 minutes to 1 day (default 1 hour), the
// hosted service 10 minutes to 2 days (default 1 day).
constexpr std::size_t KEY_ID_MAX_BYTES = 128;
// The checks below use ">= N + 1", which is the same as "more than N": at most 6 static servers
// beside the service, at most 7 beside an own relay.
constexpr std::size_t MAX_STATIC_WITH_SERVICE = 6;
constexpr std::size_t MAX_STATIC_WITH_RELAY = 7;
constexpr std::uint64_t RELAY_TTL_MIN = 600, RELAY_TTL_MAX = 86400, RELAY_TTL_DEFAULT = 3600;
constexpr std::uint64_t SERVICE_TTL_MIN = 600, SERVICE_TTL_MAX = 172800, SERVICE_TTL_DEFAULT = 86400;

// A line ending after the secret is allowed, so the file may hold a little more than the secret itself.
constexpr std::size_t SECRET_FILE_SLACK = 2;

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal
// instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "turn:" needs at least 5 bytes, "turns:" at least 6: the prefix itself.
bool is_turn_url_text(std::string_view url) { return starts_with(url, "turn:") || starts_with(url, "turns:"); }

bool is_ice_url_scheme(std::string_view url) {
    return starts_with(url, "stun:") || starts_with(url, "stuns:") || is_turn_url_text(url);
}

// The bytes are taken as unsigned, so any byte of 0x80 or above falls outside every range and is
// refused.
bool is_key_id_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_token_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
}

// Space, control bytes and every byte of 0x80 or above fail. Empty text passes, so callers must
// check the length themselves.
bool all_printable(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

bool has_key(const Json& config, std::string_view key) { return find_field(config, key) != nullptr; }

// An absent field passes. A present one must be a string of at most MAX_ICE_CREDENTIAL_BYTES
// bytes, and an empty string is accepted.
Status check_credential_field(const Json& server, std::string_view key) {
    const Json* value = find_field(server, key);
    if (!value) return success();
    if (!value->is_string() || value->get_ref<const std::string&>().size() > MAX_ICE_CREDENTIAL_BYTES) {
        return Failure("Invalid ICE credentials");
    }
    return success();
}

// The checks run in order: provider conflict, static list, key ID, token. The first failure wins,
// and none of the messages quotes the key ID or the token.
Result<IceSettings> load_service(const Json& config, IceSettings settings, const std::optional<std::string>& key_id,
                                 const std::optional<std::string>& token_file, bool turn_secret_set) {
    if (has_key(config, "turn") || turn_secret_set) return Failure("Choose one relay provider");
    // Here settings holds only the static servers, so relay_available is true only when one of
    // them carries a turn:/turns: URL. Only STUN entries may sit beside the service.
    if (settings.static_servers.size() >= MAX_STATIC_WITH_SERVICE + 1 || relay_available(settings)) {
        return Failure("Cloudflare only permits additional static STUN servers");
    }
    if (!key_id) return Failure("Cloudflare TURN key ID missing");
    if (key_id->empty() || key_id->size() > KEY_ID_MAX_BYTES ||
        !std::all_of(key_id->begin(), key_id->end(), [](char c) { return is_key_id_byte(c); })) {
        return Failure("Invalid Cloudflare key ID");
    }
    if (!token_file) return Failure("Cloudflare token file missing");
    // read_relay_secret_file already enforces 32..4096 printable bytes. The loop below narrows the
    // token further, to the alphabet of is_token_byte.
    auto token = read_relay_secret_file(*token_file, API_TOKEN_MAX_BYTES);
    if (!token) return std::move(token).error();
    if (!std::all_of(token->begin(), token->end(), [](char c) { return is_token_byte(c); })) {
        return Failure("Invalid API token");
    }

    TurnServiceSettings service;
    service.key_id = *key_id;
    service.token = std::move(*token);
    // Never null: load_ice_settings calls this only after has_key found "cloudflareTurn".
    const Json* section = find_field(config, "cloudflareTurn");
    service.credential_ttl_seconds = SERVICE_TTL_DEFAULT;
    // A value that non_negative_integer does not yield a number for leaves the default. For
    // example, 172800 is accepted and 172801 fails.
    if (const Json* ttl = find_field(*section, "credentialTtlSeconds")) {
        if (auto seconds = non_negative_integer(*ttl)) {
            if (*seconds < SERVICE_TTL_MIN || *seconds > SERVICE_TTL_MAX) return Failure("Invalid relay lifetime");
            service.credential_ttl_seconds = *seconds;
        }
    }
    service.transport = RelayTransport::all;
    if (const Json* transport = find_field(*section, "transport"); transport && transport->is_string()) {
        const auto& text = transport->get_ref<const std::string&>();
        // The match is exact and case-sensitive, so "UDP" is refused as an invalid transport.
        if (text == "all") service.transport = RelayTransport::all;
        else if (text == "udp") service.transport = RelayTransport::udp;
        else if (text == "tcp") service.transport = RelayTransport::tcp;
        else if (text == "tls") service.transport = RelayTransport::tls;
        else return Failure("Invalid relay transport");
    }
    settings.service = std::move(service);
    return settings;
}

// At most one of the two sources is set, because load_ice_settings refuses both. The file wins
// when given.
Result<IceSettings> load_relay(const Json& config, IceSettings settings, const std::optional<std::string>& secret_env,
                               const std::optional<std::string>& secret_file) {
    if (!secret_env && !secret_file) return Failure("TURN secret missing");
    std::string secret;
    if (secret_file) {
        auto read = read_relay_secret_file(*secret_file, TURN_SECRET_MAX_BYTES);
        if (!read) return std::move(read).error();
        secret = std::move(*read);
    } else {
        secret = *secret_env;  // used exactly as given: nothing is trimmed
    }
    // The environment value has not been checked yet, so the size and printable rules are applied
    // to both sources here.
    if (secret.size() < RELAY_SECRET_MIN_BYTES || secret.size() > TURN_SECRET_MAX_BYTES || !all_printable(secret)) {
        return Failure("Invalid TURN secret");
    }

    const Json* section = find_field(config, "turn");
    const Json* urls = find_field(*section, "urls");
    // The URLs are wrapped as a one-server list so the same shape rules apply: 1..8 URLs, 5..512
    // bytes each, stun/turn scheme, no white space. A missing "urls" becomes null and fails there,
    // so *urls is a non-empty array afterwards.
    const Json entry{{"urls", urls ? *urls : Json()}};
    if (Status shape = validate_ice_servers(std::span<const Json>(&entry, 1)); !shape) return shape.error();
    // This is stricter than the shape check: every relay URL must be turn: or turns:, so a stun:
    // URL valid above is refused here.
    for (const Json& url : *urls) {
        if (!url.is_string() || !is_turn_url_text(url.get_ref<const std::string&>())) {
            return Failure("TURN URL required");
        }
    }

    std::uint64_t lifetime = RELAY_TTL_DEFAULT;
    if (const Json* ttl = find_field(*section, "credentialTtlSeconds")) {
        if (auto seconds = non_negative_integer(*ttl)) {
            if (*seconds < RELAY_TTL_MIN || *seconds > RELAY_TTL_MAX) return Failure("Invalid TURN settings");
            lifetime = *seconds;
        }
    }
    // The static-list limit is checked after the secret and the URLs, so their errors take
    // precedence.
    if (settings.static_servers.size() >= MAX_STATIC_WITH_RELAY + 1) return Failure("Invalid TURN settings");

    settings.relay = TurnRelaySettings{*urls, lifetime, std::move(secret)};
    return settings;
}

}  // namespace

// RelayTransport::all leaves the switch and reaches the final return, as does any value outside
// the four enumerators.
std::string_view transport_text(RelayTransport transport) {
    switch (transport) {
        case RelayTransport::udp: return "udp";
        case RelayTransport::tcp: return "tcp";
        case RelayTransport::tls: return "tls";
        case RelayTransport::all: break;
    }
    return "all";
}

// Each call of the returned lambda reads the variable afresh. A value that is not valid UTF-8 is
// reported as unset, so loading then behaves as if the variable were absent.
EnvLookup process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        std::string text(value);
        if (ice_internal::utf8_error(text)) return std::nullopt;  // not Unicode: counts as unset
        return text;
    };
}

// This stops at the first failing server. An empty object fails before its URLs are looked at. For
// example, "stun:a b" fails for white space, and "stun" fails for being under 5 bytes.
Status validate_ice_servers(std::span<const Json> servers) {
    if (servers.size() > MAX_ICE_SERVERS) return Failure("Too many ICE servers");
    for (const Json& server : servers) {
        if (!server.is_object() || server.empty()) return Failure("Invalid ICE URLs");
        const Json* urls = find_field(server, "urls");
        if (!urls || !urls->is_array() || urls->empty() || urls->size() > MAX_ICE_URLS) {
            return Failure("Invalid ICE URLs");
        }
        for (const Json& url : *urls) {
            if (!url.is_string()) return Failure("Invalid ICE URL");
            const auto& text = url.get_ref<const std::string&>();
            if (text.size() < ICE_URL_MIN_BYTES || text.size() > ICE_URL_MAX_BYTES || !is_ice_url_scheme(text) ||
                ice_internal::has_white_space(text)) {
                return Failure("Invalid ICE URL");
            }
        }
        if (Status s = check_credential_field(server, "username"); !s) return s;
        if (Status s = check_credential_field(server, "credential"); !s) return s;
    }
    return success();
}

// A configured relay or service counts outright. Otherwise any static server with a turn:/turns:
// URL counts; stun: URLs alone do not.
bool relay_available(const IceSettings& settings) {
    if (settings.relay || settings.service) return true;
    for (const Json& server : settings.static_servers) {
        for (const Json& url : array_field(server, "urls")) {
            if (url.is_string() && is_turn_url_text(url.get_ref<const std::string&>())) return true;
        }
    }
    return false;
}

// lstat judges the path itself, so a symbolic link is not a regular file and is refused. For
// example, with max 256, file_max is 258: a 256-byte secret plus "\r\n".
Result<std::string> read_relay_secret_file(const std::string& path, std::size_t max) {
    struct stat meta {};
    if (::lstat(path.c_str(), &meta) != 0) return Failure(os_error_text(errno));
    const std::size_t file_max = max + SECRET_FILE_SLACK;
    if (!S_ISREG(meta.st_mode) || static_cast<std::uint64_t>(meta.st_size) > file_max) {
        return Failure("Invalid relay secret file");
    }

    // The path may have been swapped for a link or a pipe since the check: refuse to follow a link, never block
    // on a pipe, and check again what was actually opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // ELOOP is what O_NOFOLLOW gives for a link, so a link swapped in gets the same message as
        // any other non-regular file.
        if (err == ELOOP) return Failure("Invalid relay secret file");
        return Failure(os_error_text(err));
    }
    // Closes the descriptor on every return path below, including the failures.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return Failure(os_error_text(errno));
    if (!S_ISREG(opened.st_mode)) return Failure("Invalid relay secret file");

    // One byte more than allowed tells a file that grew since the check.
    std::string bytes(file_max + 1, '\0');
    std::size_t filled = 0;
    // Reads until the buffer is full or end of file. A read interrupted by a signal is retried;
    // any other error fails.
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failure(os_error_text(errno));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    // Filling all file_max + 1 bytes means the file grew past its checked size, so it is refused
    // rather than cut.
    if (bytes.size() > file_max) return Failure("Secret file too large");
    // The decoder's message carries positions only, so it can be returned without exposing the
    // secret.
    if (auto bad = ice_internal::utf8_error(bytes)) return Failure(std::move(*bad));

    std::string_view secret(bytes);
    // At most one line ending is dropped: "\n", "\r\n" or a lone "\r". For example, 34 bytes
    // ending in "\r\n" leave 32. A second "\n" stays, and all_printable then refuses it.
    if (!secret.empty() && secret.back() == '\n') secret.remove_suffix(1);
    if (!secret.empty() && secret.back() == '\r') secret.remove_suffix(1);
    if (secret.size() < RELAY_SECRET_MIN_BYTES || secret.size() > max || !all_printable(secret)) {
        return Failure("Invalid relay secret");
    }
    // The result is copied out first, then the read buffer is overwritten with zeros before it is
    // freed.
    std::string result(secret);
    std::fill(bytes.begin(), bytes.end(), '\0');
    return result;
}

// A missing "iceServers" leaves the empty array, which passes validation, so the static list is
// always an array below.
Result<IceSettings> load_ice_settings(const Json& config, const EnvLookup& env) {
    IceSettings settings;
    if (const Json* servers = find_field(config, "iceServers")) {
        if (!servers->is_array()) return Failure("Invalid static ICE configuration");
        settings.static_servers = *servers;
    }
    if (Status shape = validate_ice_servers(settings.static_servers.get_ref<const Json::array_t&>()); !shape) {
        return shape.error();
    }

    const auto key_id = env(ENV_SERVICE_KEY_ID);
    const auto token_file = env(ENV_SERVICE_TOKEN_FILE);
    const auto secret_env = env(ENV_TURN_SECRET);
    const auto secret_file = env(ENV_TURN_SECRET_FILE);
    // Both secret sources at once fail, even when neither relay section is configured.
    if (secret_env && secret_file) return Failure("Choose one TURN secret source");
    const bool turn_secret_set = secret_env || secret_file;

    // The service takes precedence; load_service itself fails if a "turn" section or a TURN secret
    // is also present.
    if (has_key(config, "cloudflareTurn")) {
        return load_service(config, std::move(settings), key_id, token_file, turn_secret_set);
    }
    // Service variables or a TURN secret without their section are errors, not ignored leftovers.
    if (key_id || token_file) return Failure("Cloudflare secrets require configuration");
    if (has_key(config, "turn")) return load_relay(config, std::move(settings), secret_env, secret_file);
    if (turn_secret_set) return Failure("TURN secret requires configuration");
    return settings;
}

Result<IceSettings> load_ice_settings(const Json& config) { return load_ice_settings(config, process_environment()); }

}  // namespace bm
