#pragma once
// How the transport limits are made (from the open-file limit, then the test overrides), and the watch that gives
// memory back.
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/http_server.hpp"

namespace bm {

// "connections=4,per_peer=2,body_budget=1048576,head_ms=1000,idle_ms=1000": each key sets one limit (see
// transport_limits()); items that do not parse as a positive number are ignored.
void apply_transport_overrides(TransportLimits& l, std::string_view text);

namespace net {
// Every few seconds: the connections closed since the last look (nothing ends the watch) and the bytes the ledger
// and the budgets account for.
boost::asio::awaitable<void> watch_memory(boost::asio::steady_timer& tick,
                                         std::function<std::optional<std::size_t>()> closed_since_look,
                                         std::function<std::size_t()> accounted);
}  // namespace net

}  // namespace bm
