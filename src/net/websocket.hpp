#pragma once
// One upgraded /socket connection, whatever stream (plain or TLS) it runs on. The socket code is written once
// against this interface; Beast stays in the transport and only answers the upgrade.
//
// Rules of the layer: at most one read and one `write_frames` may be pending at a time (one reader task and one
// writer task per connection suit it); every frame the connection sends (messages, pongs, pings, close frames)
// goes through its one writer, so frames never interleave; pings from the peer are answered only while a read is
// pending; every call must be made on the connection's executor, which runs one handler at a time.
//
// A close that fails the connection (a protocol error, 1002; invalid UTF-8 in a text message, 1007; a message
// over the size limit, 1009; a message in frames too small for their number, 1008) ends the TCP connection as soon as its close
// frame is written. A close of the server's own choosing waits for the peer's reply, within its limit.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "common/failure.hpp"

namespace bm {

// A message may come in any number of frames up to its size limit, but the frames past its first 128 must
// carry 64 bytes each on average, counting every byte of the message so far: a message cut into one-byte frames
// costs a read and a check per byte, and is ended with 1008 at the first frame that falls behind. A message
// cut into 64-byte frames or larger is never refused for its frames.
inline constexpr std::size_t kFreeFramesPerMessage = 128;
inline constexpr std::size_t kMinFrameAverage = 64;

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

// The head of one final, unmasked text frame: what the server puts before a message's bytes. Server frames are
// never masked, so one framed message suits every connection it is sent to.
struct FrameHead {
    std::array<unsigned char, 10> bytes{};
    std::uint8_t size = 0;
    boost::asio::const_buffer buffer() const { return boost::asio::const_buffer(bytes.data(), size); }
};

inline FrameHead text_frame_head(std::size_t payload_bytes) {
    FrameHead head;
    head.bytes[0] = 0x81;  // FIN, text
    if (payload_bytes < 126) {
        head.bytes[1] = static_cast<unsigned char>(payload_bytes);
        head.size = 2;
    } else if (payload_bytes <= 0xFFFF) {
        head.bytes[1] = 126;
        head.bytes[2] = static_cast<unsigned char>(payload_bytes >> 8);
        head.bytes[3] = static_cast<unsigned char>(payload_bytes);
        head.size = 4;
    } else {
        head.bytes[1] = 127;
        for (int i = 0; i < 8; ++i)
            head.bytes[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(payload_bytes) >> (56 - 8 * i));
        head.size = 10;
    }
    return head;
}

class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;

    // The connection's own executor (one handler at a time); spawn its reader and writer on it.
    virtual boost::asio::any_io_executor executor() = 0;

    virtual boost::asio::awaitable<WebSocketMessage> read() = 0;

    // Writes whole text frames built beforehand (a `text_frame_head` and its payload each) as one gathered write:
    // many queued messages cost one system call, and over TLS a few records. The buffers must stay valid until
    // it completes. A message not written whole within `limit` of the one before it cuts the connection, so a
    // client that stops reading cannot hold its task forever. Fails once a close frame is on its way.
    virtual boost::asio::awaitable<Status> write_frames(std::span<const boost::asio::const_buffer> frames,
                                                        std::chrono::milliseconds limit) = 0;
    virtual boost::asio::awaitable<Status> ping(std::chrono::milliseconds limit) = 0;
    // Sends a close frame with the code and reason after the write in progress, then waits (within `limit`) for
    // the peer's reply; a pending read then ends. Nothing is sent after it.
    virtual boost::asio::awaitable<Status> close(std::uint16_t code, std::string reason,
                                                 std::chrono::milliseconds limit) = 0;
    // Cuts the connection at once; pending operations end with failures.
    virtual void abort() = 0;

    // Called on the connection's executor for every pong received.
    virtual void on_pong(std::function<void()> callback) = 0;
};

}  // namespace bm
