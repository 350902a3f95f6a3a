// The transport limits' overrides for tests (BRINDLEMOOR_TEST_TRANSPORT_LIMITS): small caps through one seam.
#include <cstdlib>
#include <string>

#include "net/internal/limits.hpp"

namespace bm {

// Reads comma-separated key=value items and sets the matching limit on `l`, leaving limits that
// are not named unchanged; "connections=4,head_ms=250" sets max_connections to 4 and
// first_head_deadline to 250 ms.
void apply_transport_overrides(TransportLimits& l, std::string_view text) {
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // With no comma left the remaining text becomes empty, which ends the loop after this
        // item; a trailing or doubled comma yields an empty item that the '=' check skips.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = item.substr(0, eq);
        // Copied into a std::string so strtoull gets a NUL-terminated string.
        const std::string value(item.substr(eq + 1));
        char* end = nullptr;
        const unsigned long long v = std::strtoull(value.c_str(), &end, 10);
        // An empty value, one with characters after the digits ("250ms"), or zero is skipped, so a
        // limit is never set to zero.
        if (value.empty() || *end != '\0' || v == 0) continue;
        // Keys must match exactly; an unknown key is ignored, and a repeated key keeps its last
        // value.
        if (key == "connections") l.max_connections = v;
        else if (key == "per_peer") l.max_per_peer = v;
        else if (key == "body_budget") l.body_budget = v;
        else if (key == "head_ms") l.first_head_deadline = std::chrono::milliseconds(v);
        else if (key == "idle_ms") l.h2_idle_timeout = std::chrono::milliseconds(v);
        else if (key == "body_rate") l.min_body_rate = v;
        else if (key == "response_budget") l.response_budget = v;
        else if (key == "response_conn") l.response_per_connection = v;
        else if (key == "requests") l.max_requests = v;
        else if (key == "h2_handlers") l.h2_handlers = v;
        else if (key == "stall_ms") l.h2_stall_timeout = std::chrono::milliseconds(v);
        else if (key == "member_reserve") l.member_body_reserve = v;
        else if (key == "handshakes") l.max_handshakes = v;
        else if (key == "handshakes_per_peer") l.handshakes_per_peer = v;
        else if (key == "conn_burst") l.connection_burst = v;
        else if (key == "conn_rate") l.connection_rate = v;
        else if (key == "parked_budget") l.parked_budget = v;
        else if (key == "memory") l.connection_memory = v;
        else if (key == "member_share") l.member_body_share = v;
        else if (key == "member_rate") l.member_body_rate = v;
        else if (key == "paused_ms") l.h2_paused_write_timeout = std::chrono::milliseconds(v);
    }
}

}  // namespace bm
