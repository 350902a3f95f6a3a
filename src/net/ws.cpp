// The WebSocket hand-off: the only translation unit that instantiates Beast's WebSocket stream.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
constexpr std::chrono::milliseconds kInvalidTextCloseLimit{5000};  // for the peer's reply to our close frame

class BeastWebSocket final : public WebSocketConnection {
public:
    explicit BeastWebSocket(AnyStream s)
        : ws_(std::move(s)),
          write_timer_(ws_.get_executor()),
          ping_timer_(ws_.get_executor()),
          close_timer_(ws_.get_executor()) {}

    ~BeastWebSocket() override { *alive_ = false; }

    websocket::stream<AnyStream>& stream() { return ws_; }

    asio::any_io_executor executor() override { return ws_.get_executor(); }

    asio::awaitable<WebSocketMessage> read() override {
        WebSocketMessage m;
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws_.async_read(buf, tuple_awaitable);
        if (!ec) {
            m.kind = ws_.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
            m.data = beast::buffers_to_string(buf.data());
            // Beast checks text frame by frame; a message whose last frame is empty can end part-way through
            // a character unnoticed. The whole message is checked once more, and refused as Beast refuses the
            // other cases: close 1007, and the read fails.
            if (m.kind == WebSocketMessage::Kind::text &&
                !websocket::detail::check_utf8(m.data.data(), m.data.size())) {
                arm(close_timer_, kInvalidTextCloseLimit);
                websocket::close_reason cr(websocket::close_code::bad_payload);
                co_await ws_.async_close(cr, tuple_awaitable);
                close_timer_.cancel();
                m = WebSocketMessage{};
                m.kind = WebSocketMessage::Kind::failed;
                m.data = "Invalid UTF-8 in a text message";
            }
            co_return m;
        }
        if (ec == websocket::error::closed) {
            m.kind = WebSocketMessage::Kind::closed;
            m.close_code = static_cast<std::uint16_t>(ws_.reason().code);
            m.close_reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        } else if (ec == websocket::error::message_too_big) {
            m.kind = WebSocketMessage::Kind::too_large;
        } else if (ec == asio::error::eof || ec == asio::error::connection_reset ||
                   ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            m.kind = WebSocketMessage::Kind::closed;
        } else {
            m.kind = WebSocketMessage::Kind::failed;
            m.data = ec.message();
        }
        co_return m;
    }

    asio::awaitable<Status> write_text(std::shared_ptr<const std::string> text,
                                       std::chrono::milliseconds limit) override {
        write_deadline_ = std::chrono::steady_clock::now() + limit;
        writing_ = true;
        if (!watchdog_armed_) watch_writes(write_deadline_);
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(*text), tuple_awaitable);
        writing_ = false;
        if (ec) co_return Failure(ec.message());
        co_return success();
    }

    asio::awaitable<Status> ping(std::chrono::milliseconds limit) override {
        arm(ping_timer_, limit);
        auto [ec] = co_await ws_.async_ping({}, tuple_awaitable);
        ping_timer_.cancel();
        if (ec) co_return Failure(ec.message());
        co_return success();
    }

    asio::awaitable<Status> close(std::uint16_t code, std::string reason, std::chrono::milliseconds limit) override {
        arm(close_timer_, limit);
        websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(reason));
        auto [ec] = co_await ws_.async_close(cr, tuple_awaitable);
        close_timer_.cancel();
        if (ec) co_return Failure(ec.message());
        co_return success();
    }

    void abort() override { ws_.next_layer().close(); }

    void on_pong(std::function<void()> callback) override {
        pong_ = std::move(callback);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong && pong_) pong_();
        });
    }

private:
    // A write that does not finish in time cuts the whole connection: nothing else can be sent on it anyway.
    void arm(asio::steady_timer& t, std::chrono::milliseconds limit) {
        t.expires_after(limit);
        t.async_wait([this, alive = alive_](const error_code& ec) {
            if (!ec && *alive) ws_.next_layer().close();
        });
    }

    // One timer watches every message write instead of a timer armed and cancelled per write: a broadcast writes
    // to hundreds of connections, and the timer's own work cost more than the write. It wakes at the deadline of
    // the write it was armed for and, if a later write is still going, sleeps on until that one's deadline.
    void watch_writes(std::chrono::steady_clock::time_point at) {
        watchdog_armed_ = true;
        write_timer_.expires_at(at);
        write_timer_.async_wait([this, alive = alive_](const error_code& ec) {
            if (!*alive) return;
            watchdog_armed_ = false;
            if (ec || !writing_) return;  // nothing going on: the next write arms it again
            if (std::chrono::steady_clock::now() >= write_deadline_) {
                ws_.next_layer().close();
                return;
            }
            watch_writes(write_deadline_);
        });
    }

    websocket::stream<AnyStream> ws_;
    asio::steady_timer write_timer_, ping_timer_, close_timer_;
    std::chrono::steady_clock::time_point write_deadline_{};
    bool writing_ = false;
    bool watchdog_armed_ = false;
    std::function<void()> pong_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The handshake in a coroutine of its own: the request built for it and the handshake's state are gone before the
// connection's task starts. Empty when the handshake fails.
asio::awaitable<std::unique_ptr<BeastWebSocket>> accept_websocket(AnyStream s, std::string target, std::string key,
                                                                  const WebSocketAccept& accept) {
    auto conn = std::make_unique<BeastWebSocket>(std::move(s));
    auto& ws = conn->stream();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kHandshakeLimit;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.read_message_max(accept.max_message_bytes);
    ws.auto_fragment(false);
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
    // Beast's handshake limit is done; from here on only the connection task's own limits apply.
    t.handshake_timeout = websocket::stream_base::none();
    ws.set_option(t);
    // The stream keeps its decorator for as long as it lives; the copy of the subprotocol is not needed again.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    co_return conn;
}

}  // namespace

asio::awaitable<void> run_websocket(AnyStream s, std::string target, std::string key,
                                    std::shared_ptr<WebSocketAccept> accept) {
    auto accepting = accept_websocket(std::move(s), std::move(target), std::move(key), *accept);
    std::unique_ptr<BeastWebSocket> conn = co_await std::move(accepting);
    if (!conn) co_return;
    auto run = std::move(accept->run);
    accept.reset();
    if (run) co_await run(std::move(conn));
}

}  // namespace bm::net
