#pragma once
// The /socket handshake: the WebSocket upgrade rules, the origin, the subprotocol list that carries the
// member's session token, the access gate and the admission limits. Refusals are short plain-text replies
// that never say which rule failed.
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "net/http_types.hpp"

namespace bm {


inline constexpr std::string_view kSocketProtocol = "brindlemoor";
inline constexpr std::string_view kPermissionsCapability = "brindlemoor-permissions-v2";
inline constexpr std::size_t MAX_SOCKET_MESSAGE_BYTES = 250000;

struct SocketRefusal {
    int status = 0;
    std::string body;
};

// The upgrade rules a WebSocket layer applies before anything of ours, with their statuses and texts.
std::optional<SocketRefusal> check_upgrade_request(const HttpRequest& request);

// An absent origin passes; a present one must be visible ASCII (or tabs) and equal an allowed origin.
Status check_socket_origin(const std::string* origin);

struct OfferedAccess {
    std::string token;
    bool permissions_v2 = false;
};

// "brindlemoor, <token>[, brindlemoor-permissions-v2]", items trimmed of white space.
Result<OfferedAccess> parse_socket_protocol(const std::string* header);

}  // namespace bm
