#pragma once
// One upgraded /socket connection, whatever stream (plain or TLS) it runs on. The socket code is written once
// against this interface; Beast stays in the transport.
//
// Rules that come from the WebSocket layer underneath: at most one read, one write, one ping and one close may be
// pending at a time (one reader task and one writer task per connection suit it); pings from the peer are
// answered only while a read is pending; every call must be made on the connection's executor, which runs one
// handler at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/failure.hpp"

namespace bm {

struct WebSocketMessage {
    enum class Kind {
        text,      // a complete text message in `data`
        binary,    // a complete binary message in `data`
        closed,    // the peer sent a close frame (`close_code`, `close_reason`) or the connection ended
        too_large, // a message over the size limit: the connection is being closed
        failed,    // any other read failure (`data` holds the error text)
    };
    Kind kind = Kind::closed;
    std::string data;
    std::uint16_t close_code = 0;
    std::string close_reason;
};

class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;

    // The connection's own executor (one handler at a time); spawn its reader and writer on it.
    virtual boost::asio::any_io_executor executor() = 0;

    virtual boost::asio::awaitable<WebSocketMessage> read() = 0;

    // Each write gives up after `limit`: the connection is then cut, so a client that stops reading cannot hold
    // its task forever. The text is shared, not copied: one serialised message goes to many connections.
    virtual boost::asio::awaitable<Status> write_text(std::shared_ptr<const std::string> text,
                                                      std::chrono::milliseconds limit) = 0;
    virtual boost::asio::awaitable<Status> ping(std::chrono::milliseconds limit) = 0;
    // Sends a close frame with the code and reason; a pending read then ends.
    virtual boost::asio::awaitable<Status> close(std::uint16_t code, std::string reason,
                                                 std::chrono::milliseconds limit) = 0;
    // Cuts the connection at once; pending operations end with failures.
    virtual void abort() = 0;

    // Called on the connection's executor for every pong received.
    virtual void on_pong(std::function<void()> callback) = 0;
};

}  // namespace bm
