// The connection settings an operator may raise in the configuration file.
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "net/http_server.hpp"

namespace bm {

namespace {
// The upper bound shared by both settings.
constexpr std::uint64_t kMostConnectionsPerPeer = 1'000'000;
}  // namespace

// An absent key leaves its limit as it was. A present one must be an integer from 1 to 1,000,000,
// or the call fails naming it, for example "Invalid tlsConnectionBurst" for 0. Burst is written
// before rate is checked, so a bad rate still leaves a new burst applied.
Status apply_connection_settings(const Json& config, TransportLimits& limits) {
    for (auto [key, into] : {std::pair<std::string_view, std::size_t*>{"tlsConnectionBurst", &limits.connection_burst},
                             {"tlsConnectionRate", &limits.connection_rate}}) {
        const Json* field = find_field(config, key);
        if (!field) continue;
        const auto v = non_negative_integer(*field);
        if (!v || *v == 0 || *v > kMostConnectionsPerPeer) return Failure("Invalid " + std::string(key));
        *into = static_cast<std::size_t>(*v);
    }
    return success();
}

}  // namespace bm
