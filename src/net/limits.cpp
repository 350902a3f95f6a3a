// The transport limits: sized from the open-file limit at start, and the budgets every connection shares.
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include "net/internal/limits.hpp"
#include "net/internal/transport.hpp"

namespace bm {

TransportLimits transport_limits() {
    TransportLimits l;
    rlimit rl{};
    std::size_t files = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        if (rl.rlim_cur < rl.rlim_max) {
            rlimit raised = rl;
            raised.rlim_cur = rl.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
        }
        files = rl.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(rl.rlim_cur);
    }
    // The store, the lock file, the listener, outbound calls and the runtime's own descriptors come out of the
    // reserve; a quarter of the limit, between 32 and 256.
    const std::size_t reserve = std::clamp<std::size_t>(files / 4, 32, 256);
    l.max_connections = std::clamp<std::size_t>(files > reserve ? files - reserve : 0, 8, 4096);
    l.max_per_peer = std::clamp<std::size_t>(l.max_connections / 4, 2, 256);
    l.max_handshakes = std::clamp<std::size_t>(l.max_connections / 4, 2, 512);
    l.handshakes_per_peer = std::clamp<std::size_t>(l.max_handshakes / 8, 2, 64);
    if (const char* o = std::getenv("BRINDLEMOOR_TEST_TRANSPORT_LIMITS")) apply_transport_overrides(l, o);
    return l;
}

namespace net {
SharedLimits::SharedLimits(const TransportLimits& l)
    : bodies(std::make_shared<BodyBudget>(l.body_budget, l.member_body_reserve, l.member_body_share)),
      responses(l.response_budget), response_per_connection(l.response_per_connection), max_requests(l.max_requests),
      h2_handlers(l.h2_handlers), stall_timeout(l.h2_stall_timeout), paused_write_timeout(l.h2_paused_write_timeout),
      min_body_rate(l.min_body_rate), member_body_rate(l.member_body_rate),
      costs(Ledger::Config{.capacity = l.connection_memory}), parked(l.parked_budget, &costs) {}

HttpResponse busy_response() {
    HttpResponse r = text_response(503, "Server busy");
    r.set_header("retry-after", "5");
    return r;
}
}  // namespace net

}  // namespace bm
