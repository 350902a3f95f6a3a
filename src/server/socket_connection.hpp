#pragma once
// The task that lives as long as one admitted /socket connection.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/json.hpp"
#include "connections/limits.hpp"
#include "server/app_state.hpp"

namespace bm {

class WebSocketConnection;

// What the handshake hands to the connection task.
struct ConnectionStart {
    AppState app;
    Json identity;                    // the verified member profile
    std::uint64_t access_expiry = 0;  // the session token's expiry, Unix seconds
    bool permissions_v2 = false;
    ConnectionGuard guard;
};

// Admits the member, then multiplexes client frames, the outbound queue and a one-second tick until the
// connection ends; every way of ending is handled inside.
boost::asio::awaitable<void> run_connection(ConnectionStart start, std::unique_ptr<WebSocketConnection> socket);

}  // namespace bm
