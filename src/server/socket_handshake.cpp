/*
 * Decides whether a /socket request may become a WebSocket connection and what access it offers.
 * `check_upgrade_request` applies its tests in a fixed order and answers with the first refusal.
 * `check_socket_origin` vets the Origin text. `parse_socket_protocol` splits the subprotocol
 * header into the session token and the permissions flag. Those last two share the visible-text
 * test and the case-blind helpers defined below.
 */
#include "server/socket_handshake.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/encoding.hpp"
#include "server/origins.hpp"


namespace bm {

namespace {

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    // A case-blind substring search: a Connection value of "keep-alive, Upgrade" passes.
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != haystack.end();
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // With equal lengths, a match found anywhere can only be the whole text, so this is case-blind
    // equality and "websocket, x" fails.
    return a.size() == b.size() && contains_ignoring_case(a, b);
}

bool visible_header_text(std::string_view value) {
    // An empty value passes, since all_of over nothing is true.
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
}

}  // namespace

std::optional<SocketRefusal> check_upgrade_request(const HttpRequest& request) {
    if (request.method != "GET") return SocketRefusal{405, "Request method must be `GET`"};
    const std::string* connection = request.header("connection");
    if (!connection || !contains_ignoring_case(*connection, "upgrade")) {
        return SocketRefusal{400, "Connection header did not include 'upgrade'"};
    }
    const std::string* upgrade = request.header("upgrade");
    if (!upgrade || !equals_ignoring_case(*upgrade, "websocket")) {
        return SocketRefusal{400, "`Upgrade` header did not include 'websocket'"};
    }
    if (!request.header("sec-websocket-key")) return SocketRefusal{400, "`Sec-WebSocket-Key` header missing"};
    const std::string* version = request.header("sec-websocket-version");
    if (!version || *version != "13") {
        return SocketRefusal{400, "`Sec-WebSocket-Version` header did not include '13'"};
    }
    // Checked last, so a request with `h2` set that passes every header rule still gets 426.
    if (request.h2) {
        return SocketRefusal{426, "WebSocket request couldn't be upgraded since no upgrade state was present"};
    }
    return std::nullopt;
}

Status check_socket_origin(const std::string* origin) {
    if (!origin) return success();
    if (!visible_header_text(*origin)) return Failure("Invalid header value");
    if (is_allowed_origin(*origin)) return success();
    return Failure("Origin denied");
}

Result<OfferedAccess> parse_socket_protocol(const std::string* header) {
    if (!header) return Failure("Missing access");
    if (!visible_header_text(*header)) return Failure("Invalid header value");
    std::vector<std::string_view> items;
    std::string_view rest = *header;
    for (;;) {
        const auto comma = rest.find(',');
        items.push_back(trim_ascii_white_space(rest.substr(0, comma)));
        // `substr` with npos takes the rest, so the last piece is kept before the loop ends.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // Example: "brindlemoor, abc" gives two items and token "abc"; a third item must be the
    // permissions capability, and a fourth always fails.
    if (items.size() < 2 || items.size() > 3 || items[0] != kSocketProtocol) return Failure("Invalid protocol");
    if (items.size() == 3 && items[2] != kPermissionsCapability) return Failure("Unsupported capability");
    return OfferedAccess{std::string(items[1]), items.size() == 3};
}

}  // namespace bm
