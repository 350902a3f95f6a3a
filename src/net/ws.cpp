// The WebSocket hand-off: Beast answers the upgrade; every frame after it is read and written here, through one
// writer per connection. Beast's stream writes pongs and close frames on its own, so bytes written beside it
// could interleave with those; owning both directions lets many queued messages go out in one gathered write
// without that risk.
#include <algorithm>
#include <bit>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include "net/internal/transport.hpp"
#include "net/websocket.hpp"

namespace bm::net {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr auto kHandshakeLimit = 10s;
// Writing the reply to the peer's close, or the close frame that fails the connection.
constexpr std::chrono::milliseconds kCloseWriteLimit{5000};
// Bytes read from the stream at a time; a payload at least this long is read straight into its message.
constexpr std::size_t kReadBuffer = 4096;
// A peer whose bytes fill the buffer at every read gets a larger one until its message is read: a message in many
// small frames then costs a sixteenth of the reads, while an idle connection keeps the small buffer.
constexpr std::size_t kBusyReadBuffer = 64 * 1024;

enum Opcode : unsigned {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

// The close codes of a failed connection.
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kInvalidText = 1007;
constexpr std::uint16_t kPolicyViolation = 1008;
constexpr std::uint16_t kTooBig = 1009;

// Codes a peer may send in its close frame.
bool valid_close_code(std::uint16_t code) {
    if (code < 1000 || code == 1004 || code == 1005 || code == 1006 || code == 1015) return false;
    return code <= 1014 || code >= 3000;
}

bool ended_stream(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe;
}

class FrameSocket final : public WebSocketConnection {
public:
    FrameSocket(AnyStream s, std::size_t max_message_bytes)
        : s_(std::move(s)),
          max_message_(max_message_bytes),
          in_(new char[kReadBuffer]),
          in_size_(kReadBuffer),
          write_idle_(s_.get_executor(), asio::steady_timer::time_point::max()),
          read_idle_(s_.get_executor(), asio::steady_timer::time_point::max()) {}

    asio::any_io_executor executor() override { return s_.get_executor(); }

    asio::awaitable<WebSocketMessage> read() override {
        while (reading_) co_await wait(read_idle_, read_waiters_);
        if (state_ == State::closed) co_return WebSocketMessage{};
        reading_ = true;
        WebSocketMessage m = co_await read_message();
        reading_ = false;
        if (in_size_ > kReadBuffer && buffered() <= kReadBuffer) resize_input(kReadBuffer);
        notify(read_idle_, read_waiters_);
        co_return m;
    }

    asio::awaitable<Status> write_frames(std::span<const asio::const_buffer> frames,
                                         std::chrono::milliseconds limit) override {
        co_await lock_writer();
        if (state_ != State::open) {
            unlock_writer();
            co_return Failure("The connection is closing");
        }
        auto [ec, n] = co_await s_.async_write_all(frames, limit, tuple_awaitable);
        unlock_writer();
        if (ec) co_return Failure(ec.message());
        co_return success();
    }

    asio::awaitable<Status> ping(std::chrono::milliseconds limit) override {
        if (state_ != State::open) co_return Failure("The connection is closing");
        co_return co_await write_control(kPing, {}, limit);
    }

    asio::awaitable<Status> close(std::uint16_t code, std::string reason, std::chrono::milliseconds limit) override {
        if (state_ != State::open) co_return Failure("The connection is closing");
        state_ = State::closing;  // no message is written from here on
        const std::string payload = close_payload(code, reason);
        Status written = co_await write_control(kClose, payload, limit);
        if (!written) {
            cut();
            co_return written;
        }
        // The peer's reply: a read in progress sees it; otherwise this reads (and drops what comes first).
        s_.expires_after(limit);
        while (state_ != State::closed) {
            if (reading_) {
                co_await wait(read_idle_, read_waiters_);
                continue;
            }
            reading_ = true;
            (void)co_await read_message();
            reading_ = false;
            notify(read_idle_, read_waiters_);
        }
        s_.expires_never();
        co_return success();
    }

    void abort() override { cut(); }

    void on_pong(std::function<void()> callback) override { pong_ = std::move(callback); }

private:
    // The close handshake as one value: `closing` once a close frame of ours is on its way (messages are refused
    // from then on), `closed` once the handshake is over or the connection was cut.
    enum class State : std::uint8_t { open, closing, closed };

    struct Head {
        bool fin = false;
        unsigned opcode = 0;
        std::uint64_t length = 0;
        std::array<unsigned char, 4> mask{};
    };

    // One waiting coroutine per kind of wake-up; a timer that never expires serves as the event.
    asio::awaitable<void> wait(asio::steady_timer& event, int& waiters) {
        ++waiters;
        co_await event.async_wait(tuple_awaitable);
        --waiters;
    }
    void notify(asio::steady_timer& event, int waiters) {
        if (waiters > 0) event.cancel();
    }

    asio::awaitable<void> lock_writer() {
        while (writing_) co_await wait(write_idle_, write_waiters_);
        writing_ = true;
    }
    void unlock_writer() {
        writing_ = false;
        notify(write_idle_, write_waiters_);
    }

    void cut() {
        state_ = State::closed;
        s_.close();
    }

    static std::string close_payload(std::uint16_t code, std::string_view reason) {
        std::string payload;
        payload.push_back(static_cast<char>(code >> 8));
        payload.push_back(static_cast<char>(code & 0xFF));
        // At most 123 bytes of reason fit a control frame; a cut never splits a character.
        std::size_t n = std::min<std::size_t>(reason.size(), 123);
        if (n < reason.size())
            while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
        payload.append(reason.substr(0, n));
        return payload;
    }

    asio::awaitable<Status> write_control(unsigned opcode, std::string_view payload, std::chrono::milliseconds limit) {
        std::array<char, 2 + 125> frame{};
        frame[0] = static_cast<char>(0x80 | opcode);
        frame[1] = static_cast<char>(payload.size());
        std::memcpy(frame.data() + 2, payload.data(), payload.size());
        co_await lock_writer();
        if (state_ == State::closed) {
            unlock_writer();
            co_return Failure("The connection is closed");
        }
        const asio::const_buffer framed(frame.data(), 2 + payload.size());
        auto [ec, n] = co_await s_.async_write_all(std::span(&framed, 1), limit, tuple_awaitable);
        unlock_writer();
        if (ec) co_return Failure(ec.message());
        co_return success();
    }

    std::size_t buffered() const { return in_end_ - in_begin_; }
    const unsigned char* input() const { return reinterpret_cast<const unsigned char*>(in_.get() + in_begin_); }

    // The buffered bytes moved to the front of a buffer of `size` bytes (at least as many as are buffered).
    void resize_input(std::size_t size) {
        std::unique_ptr<char[]> resized(new char[size]);
        std::memcpy(resized.get(), in_.get() + in_begin_, buffered());
        in_end_ = buffered();
        in_begin_ = 0;
        in_ = std::move(resized);
        in_size_ = size;
    }

    // Reads until at least `n` bytes (at most kReadBuffer) are buffered.
    asio::awaitable<error_code> need(std::size_t n) {
        while (buffered() < n) {
            if (in_begin_ > 0) {
                std::memmove(in_.get(), in_.get() + in_begin_, buffered());
                in_end_ -= in_begin_;
                in_begin_ = 0;
            }
            const std::size_t room = in_size_ - in_end_;
            auto [ec, got] = co_await s_.async_read_some(asio::buffer(in_.get() + in_end_, room), tuple_awaitable);
            in_end_ += got;
            if (ec) co_return ec;
            if (got == room && in_size_ < kBusyReadBuffer) resize_input(kBusyReadBuffer);
        }
        co_return error_code{};
    }

    // XORs `n` bytes with the mask, starting `offset` bytes into it; eight bytes at a time, as the mask repeats
    // every four.
    static void unmask(char* p, std::size_t n, const std::array<unsigned char, 4>& mask, std::size_t offset) {
        // The key is turned by whole bytes, never built byte by byte in memory: reading a word back from
        // bytes just stored stalls the processor for longer than a 64-byte frame takes to unmask.
        std::uint32_t key = 0;
        std::memcpy(&key, mask.data(), 4);
        const int turn = static_cast<int>(offset & 3) * 8;
        key = std::endian::native == std::endian::little ? std::rotr(key, turn) : std::rotl(key, turn);
        const std::uint64_t wide = (std::uint64_t{key} << 32) | key;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p + i, 8);
            word ^= wide;
            std::memcpy(p + i, &word, 8);
        }
        for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ mask[(offset + i) & 3]);
    }

    // Appends the payload of a frame the buffer holds whole, unmasked, to `out`.
    void take_payload(const Head& head, std::string& out) {
        const std::size_t n = static_cast<std::size_t>(head.length);
        const std::size_t at = out.size();
        out.append(in_.get() + in_begin_, n);
        unmask(out.data() + at, n, head.mask, 0);
        in_begin_ += n;
        if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
    }

    // Appends the frame's payload, unmasked, to `out`.
    asio::awaitable<error_code> read_payload(const Head& head, std::string& out) {
        std::size_t left = static_cast<std::size_t>(head.length);
        std::size_t offset = 0;  // into the mask
        while (left > 0) {
            const std::size_t at = out.size();
            std::size_t n = 0;
            if (buffered() > 0) {
                n = std::min(left, buffered());
                out.append(in_.get() + in_begin_, n);
                in_begin_ += n;
            } else if (left >= kReadBuffer) {
                out.resize(at + left);
                auto [ec, got] = co_await s_.async_read_some(asio::buffer(out.data() + at, left), tuple_awaitable);
                out.resize(at + got);
                n = got;
                if (ec) co_return ec;
            } else if (error_code ec = co_await need(1)) {
                co_return ec;
            } else {
                continue;
            }
            unmask(out.data() + at, n, head.mask, offset);
            offset += n;
            left -= n;
        }
        if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
        co_return error_code{};
    }

    // How many bytes the head at the front of the buffer takes: 0 when even its first two bytes are not there.
    std::size_t head_size() const {
        if (buffered() < 2) return 0;
        const unsigned short_length = input()[1] & 0x7F;
        const std::size_t length_bytes = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
        return 2 + length_bytes + ((input()[1] & 0x80) != 0 ? 4 : 0);
    }

    // Takes the next frame's head off the buffer when it is all there; the protocol's rules on heads are checked
    // by the caller.
    bool take_head(Head& head, bool& masked, bool& reserved) {
        const std::size_t size = head_size();
        if (size == 0 || buffered() < size) return false;
        const unsigned char b0 = input()[0], b1 = input()[1];
        head.fin = (b0 & 0x80) != 0;
        reserved = (b0 & 0x70) != 0;
        head.opcode = b0 & 0x0F;
        masked = (b1 & 0x80) != 0;
        const unsigned short_length = b1 & 0x7F;
        const unsigned char* p = input() + 2;
        head.length = short_length;
        if (short_length >= 126) {
            head.length = 0;
            for (const unsigned char* end = input() + size - (masked ? 4 : 0); p != end; ++p)
                head.length = (head.length << 8) | *p;
        }
        if (masked) std::memcpy(head.mask.data(), p, 4);
        in_begin_ += size;
        return true;
    }

    // The next frame's head, read from the stream when the buffer does not hold it yet.
    asio::awaitable<error_code> read_head(Head& head, bool& masked, bool& reserved) {
        if (error_code ec = co_await need(2)) co_return ec;
        if (error_code ec = co_await need(head_size())) co_return ec;
        take_head(head, masked, reserved);
        co_return error_code{};
    }

    // Sends the close frame that fails the connection and ends the TCP connection at once, without waiting for
    // the peer's reply. When a close of ours is already out, the connection is only cut.
    asio::awaitable<WebSocketMessage> fail(std::uint16_t code, WebSocketMessage::Kind kind, const char* text) {
        if (state_ == State::open) {
            state_ = State::closing;
            const std::string payload = close_payload(code, {});
            (void)co_await write_control(kClose, payload, kCloseWriteLimit);
        }
        cut();
        WebSocketMessage m;
        m.kind = kind;
        m.data = text;
        co_return m;
    }

    WebSocketMessage ended(const error_code& ec) {
        cut();
        WebSocketMessage m;
        if (!ended_stream(ec)) {
            m.kind = WebSocketMessage::Kind::failed;
            m.data = ec.message();
        }
        return m;
    }

    // The peer's close frame: answered with its code unless a close of ours was already out, and either way the
    // close handshake is over and the TCP connection ends.
    asio::awaitable<WebSocketMessage> peer_closed(const std::string& payload) {
        WebSocketMessage m;
        if (payload.size() == 1) co_return co_await fail(kProtocolError, WebSocketMessage::Kind::failed, "Protocol error");
        if (payload.size() >= 2) {
            m.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                      static_cast<unsigned char>(payload[1]));
            if (!valid_close_code(m.close_code))
                co_return co_await fail(kProtocolError, WebSocketMessage::Kind::failed, "Invalid close code");
            m.close_reason = payload.substr(2);
            if (!websocket::detail::check_utf8(m.close_reason.data(), m.close_reason.size()))
                co_return co_await fail(kInvalidText, WebSocketMessage::Kind::failed, "Invalid UTF-8 in a close reason");
        }
        if (state_ == State::open) {
            state_ = State::closing;
            std::string reply;
            if (payload.size() >= 2) reply = close_payload(m.close_code, {});
            (void)co_await write_control(kClose, reply, kCloseWriteLimit);
        }
        cut();
        co_return m;
    }

    // The next whole message. Control frames between are handled here: pings answered (only while the
    // connection is open), pongs reported, a close frame ends the read. Once a close of ours is out, messages are
    // read and dropped until the peer's reply.
    asio::awaitable<WebSocketMessage> read_message() {
        std::string data;
        bool in_message = false;
        bool text = false;
        std::size_t frames = 0;
        websocket::detail::utf8_checker utf8;
        for (;;) {
            // A frame the buffer already holds whole is taken without suspending: a message of many small
            // frames costs one resumption per read from the stream, not one per frame.
            Head head;
            bool masked = false, reserved = false;
            if (!take_head(head, masked, reserved)) {
                if (error_code ec = co_await read_head(head, masked, reserved)) co_return ended(ec);
            }
            if (reserved || !masked) co_return co_await fail(kProtocolError, WebSocketMessage::Kind::failed, "Protocol error");
            if (head.opcode >= kClose) {
                if (!head.fin || head.length > 125 || head.opcode > kPong)
                    co_return co_await fail(kProtocolError, WebSocketMessage::Kind::failed, "Protocol error");
                std::string payload;
                if (error_code ec = co_await read_payload(head, payload)) co_return ended(ec);
                if (head.opcode == kClose) co_return co_await peer_closed(payload);
                if (head.opcode == kPing && state_ == State::open) {
                    Status answered = co_await write_control(kPong, payload, kCloseWriteLimit);
                    if (!answered) co_return ended(asio::error::broken_pipe);
                } else if (head.opcode == kPong && pong_) {
                    pong_();
                }
                continue;
            }
            if (head.opcode == kContinuation) {
                if (!in_message) co_return co_await fail(kProtocolError, WebSocketMessage::Kind::failed, "Protocol error");
            } else if (head.opcode == kText || head.opcode == kBinary) {
                if (in_message) co_return co_await fail(kProtocolError, WebSocketMessage::Kind::failed, "Protocol error");
                in_message = true;
                text = head.opcode == kText;
            } else {
                co_return co_await fail(kProtocolError, WebSocketMessage::Kind::failed, "Protocol error");
            }
            // The size first: it also keeps the sum below from overflowing.
            if (head.length > max_message_ - data.size())
                co_return co_await fail(kTooBig, WebSocketMessage::Kind::too_large, "Message too large");
            if (++frames > kFreeFramesPerMessage &&
                data.size() + head.length < kMinFrameAverage * (frames - kFreeFramesPerMessage))
                co_return co_await fail(kPolicyViolation, WebSocketMessage::Kind::failed, "Frames too small for their number");
            const std::size_t before = data.size();
            if (head.length <= buffered()) {
                take_payload(head, data);
            } else if (error_code ec = co_await read_payload(head, data)) {
                co_return ended(ec);
            }
            if (text && !utf8.write(reinterpret_cast<const std::uint8_t*>(data.data() + before), data.size() - before))
                co_return co_await fail(kInvalidText, WebSocketMessage::Kind::failed, "Invalid UTF-8 in a text message");
            if (!head.fin) continue;
            // Beast's checker takes a message ending part-way through a character as complete; `finish` does not.
            if (text && !utf8.finish())
                co_return co_await fail(kInvalidText, WebSocketMessage::Kind::failed, "Invalid UTF-8 in a text message");
            if (state_ != State::open) {  // our close is out: the peer's messages are no longer wanted
                data.clear();
                in_message = false;
                frames = 0;
                utf8.reset();
                continue;
            }
            WebSocketMessage m;
            m.kind = text ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
            m.data = std::move(data);
            co_return m;
        }
    }

    AnyStream s_;
    const std::size_t max_message_;
    std::unique_ptr<char[]> in_;
    std::size_t in_size_;
    std::size_t in_begin_ = 0, in_end_ = 0;
    State state_ = State::open;
    bool writing_ = false;
    bool reading_ = false;
    int write_waiters_ = 0;
    int read_waiters_ = 0;
    asio::steady_timer write_idle_;  // cancelled when the writer is free again
    asio::steady_timer read_idle_;   // cancelled when a read ends
    std::function<void()> pong_;
};

// The handshake in a coroutine of its own: the request built for it and Beast's stream are gone before the
// connection's task starts. Empty when the handshake fails.
asio::awaitable<std::unique_ptr<FrameSocket>> accept_websocket(AnyStream s, std::string target, std::string key,
                                                               const WebSocketAccept& accept) {
    websocket::stream<AnyStream> ws(std::move(s));
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kHandshakeLimit;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    std::string subprotocol = accept.subprotocol;
    ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& r) {
        if (!subprotocol.empty()) r.set(http::field::sec_websocket_protocol, subprotocol);
    }));

    // The upgrade handler has checked the client's handshake by its own rules; Beast gets a request made of
    // exactly what it needs, so its stricter checks cannot refuse what the handler accepted.
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, key);
    req.set(http::field::host, "localhost");  // Beast refuses a handshake without one; its value plays no part

    auto [ec] = co_await ws.async_accept(req, tuple_awaitable);
    if (ec) co_return nullptr;
    // Beast wrote the 101 and read nothing: the frames that follow are all still on the stream.
    co_return std::make_unique<FrameSocket>(std::move(ws.next_layer()), accept.max_message_bytes);
}

}  // namespace

asio::awaitable<void> run_websocket(AnyStream s, std::string target, std::string key,
                                    std::shared_ptr<WebSocketAccept> accept) {
    auto accepting = accept_websocket(std::move(s), std::move(target), std::move(key), *accept);
    std::unique_ptr<FrameSocket> conn = co_await std::move(accepting);
    if (!conn) co_return;
    auto run = std::move(accept->run);
    accept.reset();
    if (run) co_await run(std::move(conn));
}

}  // namespace bm::net
