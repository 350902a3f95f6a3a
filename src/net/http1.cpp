// HTTP/1.1 with Beast over the type-erased stream: the only translation unit that instantiates Beast's HTTP
// reading and writing.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include "common/encoding.hpp"
#include "net/internal/transport.hpp"

namespace bm::net {
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Session tokens of up to 12000 bytes travel in headers.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr auto kHeadTimeout = 30s;   // also the idle time of a kept-alive connection
constexpr auto kBodyTimeout = 120s;  // a whole body of the largest accepted size
constexpr auto kWriteTimeout = 30s;
// An unread body is read and dropped before the next request when it is small; a larger one ends the
// connection after the response.
constexpr std::uint64_t kDrainLimit = 1024 * 1024;
// After a response that closes the connection, what a client still sends is read and dropped for a while, so a
// client that sends its whole (refused, oversized) body before reading sees the response rather than a reset.
constexpr std::uint64_t kLingerLimit = 16 * 1024 * 1024;
constexpr auto kLingerTime = 5s;

using Parser = http::request_parser<http::buffer_body>;

// Reads the body of the request being served, on demand, through the connection's parser.
class Http1Body final : public BodySource {
public:
    Http1Body(AnyStream& s, beast::flat_buffer& buf, Parser& p, std::shared_ptr<SharedLimits> limits,
              asio::ip::address peer)
        : s_(&s), buf_(&buf), p_(&p), limits_(std::move(limits)), peer_(peer) {}

    void invalidate() { s_ = nullptr; }
    bool used() const { return used_; }
    bool refused_busy() const { return busy_; }
    // The body could not be read to its end (the peer closed, or stopped sending in time): the connection cannot
    // be reused, and a read after the end of the stream would only wait for its deadline.
    bool read_failed() const { return read_failed_; }

    asio::awaitable<Result<std::string>> read_all(std::size_t limit) override {
        if (!s_ || used_) co_return Failure("Request body already consumed");
        used_ = true;
        const auto len = p_->content_length();
        if (len && *len > limit) co_return Failure(std::string(kBodyTooLarge));
        // The whole body is reserved before the first byte of it is read.
        if (!p_->is_done()) {
            auto r = reserve_body(limits_ ? limits_->bodies : nullptr, peer_,
                                  len ? static_cast<std::size_t>(*len) : limit, *this);
            if (!r) {
                busy_ = true;
                co_return Failure(std::string(kServerBusy));
            }
            reservation_ = std::move(*r);
        }
        auto expect = p_->get()[http::field::expect];
        if (!p_->is_done() && iequals(expect, "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            s_->expires_after(kWriteTimeout);
            auto [ec, n] = co_await asio::async_write(*s_, asio::buffer(kContinue), tuple_awaitable);
            s_->expires_never();
            if (ec) co_return Failure(ec.message());
        }
        std::string body;
        char chunk[16 * 1024];
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + kBodyTimeout;
        const std::size_t rate = limits_ ? body_rate(*limits_, reservation_) : 0;
        while (!p_->is_done()) {
            p_->get().body().data = chunk;
            p_->get().body().size = sizeof chunk;
            // The whole body within its time, and the next chunk at the minimum rate.
            s_->expires_after(time_until(std::min(deadline, body_rate_deadline(start, body.size() + sizeof chunk, rate))));
            auto [ec, n] = co_await http::async_read(*s_, *buf_, *p_, tuple_awaitable);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                s_->expires_never();
                read_failed_ = true;
                co_return Failure(ec.message());
            }
            std::size_t got = sizeof chunk - p_->get().body().size;
            if (body.size() + got > limit) {
                s_->expires_never();
                co_return Failure(std::string(kBodyTooLarge));
            }
            body.append(chunk, got);
        }
        s_->expires_never();
        co_return body;
    }

private:
    AnyStream* s_;
    beast::flat_buffer* buf_;
    Parser* p_;
    std::shared_ptr<SharedLimits> limits_;
    asio::ip::address peer_;
    BodyReservation reservation_;  // held until the request ends
    bool used_ = false;
    bool busy_ = false;
    bool read_failed_ = false;
};

// Reads and drops the rest of an unread body; false when it is too long or cannot be read.
asio::awaitable<bool> drain_body(AnyStream& s, beast::flat_buffer& buf, Parser& p) {
    if (p.is_done()) co_return true;
    if (auto len = p.content_length(); len && *len > kDrainLimit) co_return false;
    // A client waiting for "100 Continue" sends nothing more: there is nothing to drain, but the connection
    // cannot be reused either, as the body may still come.
    if (iequals(p.get()[http::field::expect], "100-continue")) co_return false;
    std::uint64_t total = 0;
    char chunk[16 * 1024];
    s.expires_after(kBodyTimeout);
    while (!p.is_done()) {
        p.get().body().data = chunk;
        p.get().body().size = sizeof chunk;
        auto [ec, n] = co_await http::async_read(s, buf, p, tuple_awaitable);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) break;
        total += sizeof chunk - p.get().body().size;
        if (total > kDrainLimit) break;
    }
    s.expires_never();
    co_return p.is_done();
}

template <class Body>
asio::awaitable<bool> write_response(AnyStream& s, http::response<Body>& res) {
    s.expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write(s, res, tuple_awaitable);
    s.expires_never();
    co_return !ec;
}

// Memory counted in the server-wide response budget, given back on destruction.
struct ResponseHold {
    ResponseBudget* budget = nullptr;
    std::size_t n = 0;
    ResponseHold() = default;
    ResponseHold(const ResponseHold&) = delete;
    ResponseHold& operator=(const ResponseHold&) = delete;
    ~ResponseHold() {
        if (budget) budget->give(n);
    }
};

// A file body in pieces of at most this size, each read as the socket takes the one before.
constexpr std::size_t kFilePiece = 16 * 1024;

// Sends the head with the file's length, then the file piece by piece. The piece buffer is counted in the
// response budget; when the budget is spent, the connection waits for room (as long as a write may take).
asio::awaitable<bool> send_file(AnyStream& s, http::response<http::empty_body>& head, const FileBody& file,
                                SharedLimits* limits) {
    if (!co_await write_response(s, head)) co_return false;
    const std::uint64_t size = file.size();
    if (size == 0) co_return true;
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, kFilePiece));
    ResponseHold hold;
    if (limits) {
        const auto give_up = std::chrono::steady_clock::now() + kWriteTimeout;
        asio::steady_timer wait(s.get_executor());
        // Looked at again after 10 ms, then ever less often: many connections waiting must not keep waking.
        auto pause = std::chrono::milliseconds(10);
        while (!limits->responses.try_take(piece)) {
            if (std::chrono::steady_clock::now() >= give_up) co_return false;
            wait.expires_after(pause);
            co_await wait.async_wait(tuple_awaitable);
            pause = std::min<std::chrono::milliseconds>(pause * 2, 1000ms);
        }
        hold.budget = &limits->responses;
        hold.n = piece;
    }
    std::unique_ptr<char[]> buf(new char[piece]);
    for (std::uint64_t off = 0; off < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - off));
        // The head promised the length: a file that cannot be read to the end ends the connection.
        if (!file.read(off, buf.get(), n)) co_return false;
        s.expires_after(kWriteTimeout);
        auto [ec, written] = co_await asio::async_write(s, asio::buffer(buf.get(), n), tuple_awaitable);
        s.expires_never();
        if (ec) co_return false;
        off += n;
    }
    co_return true;
}

// Writes a response; HEAD gets the head with the length the body would have had, and no body.
asio::awaitable<bool> send(AnyStream& s, HttpResponse out, bool head_only, bool keep_alive,
                           SharedLimits* limits = nullptr) {
    const bool no_body_status = out.status / 100 == 1 || out.status == 204 || out.status == 304;
    if (no_body_status) {
        out.body.clear();
        out.file.reset();
    }
    if (out.file) {
        http::response<http::empty_body> res{static_cast<http::status>(out.status), 11};
        for (auto& [k, v] : out.headers) res.insert(k, v);
        res.content_length(out.file->size());
        res.keep_alive(keep_alive);
        if (head_only) co_return co_await write_response(s, res);
        co_return co_await send_file(s, res, *out.file, limits);
    }
    // A status without a body (1xx, 204, 304) carries no Content-Length either (RFC 9110), so it goes out as a
    // bare head like the answer to HEAD.
    if (head_only || no_body_status) {
        http::response<http::empty_body> res{static_cast<http::status>(out.status), 11};
        for (auto& [k, v] : out.headers) res.insert(k, v);
        if (!no_body_status) res.content_length(out.body.size());
        res.keep_alive(keep_alive);
        co_return co_await write_response(s, res);
    }
    ResponseHold hold;
    if (limits) {
        limits->responses.take(out.body.size());
        hold.budget = &limits->responses;
        hold.n = out.body.size();
    }
    http::response<http::string_body> res{static_cast<http::status>(out.status), 11};
    for (auto& [k, v] : out.headers) res.insert(k, v);
    res.body() = std::move(out.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    co_return co_await write_response(s, res);
}

bool is_websocket_upgrade(const Parser& p) {
    const auto& req = p.get();
    if (req.method() != http::verb::get || req.version() != 11) return false;
    return iequals(req[http::field::upgrade], "websocket");
}

// No Transfer-Encoding, or exactly one field on HTTP/1.1 whose whole value is "chunked". Codings before it, an
// HTTP/1.0 sender, repeated fields and a value folded over lines are all refused: anything else leaves the body's
// end to guesswork, read one way here and another by whatever passed the request on.
bool plain_chunked_or_none(const http::request_header<>& head, bool folded) {
    const std::size_t fields = head.count(http::field::transfer_encoding);
    if (fields == 0) return true;
    return !folded && head.version() == 11 && fields == 1 &&
           iequals(head[http::field::transfer_encoding], "chunked");
}

// Whether a Transfer-Encoding field of the raw head goes on over a folded line (one starting with a space or a
// tab). The parser joins such lines, so only the raw head shows it.
bool transfer_encoding_folded(std::string_view head) {
    std::string_view field;  // the name on the last line that began a field
    std::size_t pos = head.find('\n');  // after the request line
    while (pos != std::string_view::npos && pos + 1 < head.size()) {
        const std::size_t start = pos + 1;
        pos = head.find('\n', start);
        const std::string_view line = head.substr(start, pos == std::string_view::npos ? pos : pos - start);
        if (line.empty() || line == "\r") break;
        if (line[0] == ' ' || line[0] == '\t') {
            if (iequals(field, "transfer-encoding")) return true;
        } else {
            field = line.substr(0, line.find(':'));
        }
    }
    return false;
}

// Reads until the buffer holds a whole request head (up to its empty line), or more than a head may take, without
// parsing it; the parser then finds the head already read. Gives the head's length, 0 when none was found within
// the limit (the parser then reports that).
asio::awaitable<std::pair<beast::error_code, std::size_t>> read_raw_head(AnyStream& s, beast::flat_buffer& buf) {
    std::size_t searched = 0;
    for (;;) {
        const std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
        for (std::size_t lf = have.find('\n', searched); lf != std::string_view::npos; lf = have.find('\n', lf + 1)) {
            if (lf + 1 < have.size() && have[lf + 1] == '\n') co_return std::pair{beast::error_code{}, lf + 2};
            if (lf + 2 < have.size() && have[lf + 1] == '\r' && have[lf + 2] == '\n')
                co_return std::pair{beast::error_code{}, lf + 3};
        }
        if (have.size() > kHeaderLimit) co_return std::pair{beast::error_code{}, std::size_t{0}};
        searched = have.size() >= 2 ? have.size() - 2 : 0;
        // Sized as the parser's own reads are: small for the first bytes of an idle connection.
        auto [ec, n] = co_await s.async_read_some(buf.prepare(beast::read_size(buf, 65536)), tuple_awaitable);
        if (ec) co_return std::pair{beast::error_code(ec), std::size_t{0}};
        buf.commit(n);
    }
}

// What a request the handler upgraded hands to the WebSocket layer.
struct Upgrade {
    std::string target;
    std::string key;
    std::shared_ptr<WebSocketAccept> accept;
};

// Half-closes, then reads what the peer still sends for a moment, so a client that is still sending a body we did
// not read sees our response instead of a reset. Its own coroutine: the scrap buffer lives only while it runs,
// not in the frame of every connection that waits for its next request.
asio::awaitable<void> linger_close(AnyStream& s) {
    s.expires_after(kLingerTime);
    co_await s.async_shutdown(tuple_awaitable);
    std::uint64_t lingered = 0;
    char scrap[16 * 1024];
    while (lingered <= kLingerLimit) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(scrap), tuple_awaitable);
        if (ec) break;
        lingered += n;
    }
    s.expires_never();
}

// Serves requests until the connection ends, or until the handler upgrades one to a WebSocket: the stream is then
// left open and the hand-off returned.
asio::awaitable<std::optional<Upgrade>> serve_requests(AnyStream& s, std::string preread, const HttpHandler& handler,
                                                        std::shared_ptr<ConnectionSlot> slot) {
    beast::flat_buffer buf;
    if (!preread.empty())
        buf.commit(asio::buffer_copy(buf.prepare(preread.size()), asio::buffer(preread)));
    slot->stream = &s;
    bool graceful = true;
    bool first = true;
    for (;;) {
        if (slot->stopping) break;
        // The buffer grew to the last request's head (a session token makes it kilobytes); a connection waiting
        // for its next request keeps only what it already read of it, and the first read starts small again.
        if (buf.capacity() > buf.size()) buf.shrink_to_fit();
        Parser p;
        p.header_limit(kHeaderLimit);
        p.body_limit(boost::none);  // bodies are counted by whoever reads them
        slot->idle = true;
        // The first head shares one deadline with everything before it (the preface sniffing, TLS).
        if (first) s.expires_after(time_until(slot->first_head_deadline));
        else s.expires_after(slot->idle_time ? slot->idle_time(kHeadTimeout) : kHeadTimeout);
        first = false;
        auto [raw_ec, raw_size] = co_await read_raw_head(s, buf);
        const bool folded = !raw_ec && transfer_encoding_folded(std::string_view(
                                           static_cast<const char*>(buf.data().data()), raw_size));
        beast::error_code ec = raw_ec;
        if (!ec) {
            auto [read_ec, n] = co_await http::async_read_header(s, buf, p, tuple_awaitable);
            ec = read_ec;
        }
        s.expires_never();
        slot->idle = false;
        if (ec) {
            // A closed or silent peer just goes; a malformed request gets a short answer first.
            if (ec == http::error::header_limit) {
                co_await send(s, text_response(431, "Request header fields too large"), false, false);
            } else if (ec.category() == make_error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
                       ec != http::error::partial_message) {
                co_await send(s, text_response(400, "Bad request"), false, false);
            } else {
                graceful = false;
            }
            break;
        }

        const auto& head = p.get();
        // HTTP/1.1 requires exactly one Host field (RFC 9112, 3.2); a body framing other than one plain
        // "chunked" on HTTP/1.1 cannot be read the way every intermediary reads it (RFC 9112, 6.1).
        if ((head.version() >= 11 && head.count(http::field::host) != 1) || !plain_chunked_or_none(head, folded)) {
            co_await send(s, text_response(400, "Bad request"), false, false);
            break;
        }
        HttpRequest req;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        for (const auto& f : head) {
            std::string name(f.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            req.headers.emplace_back(std::move(name), std::string(f.value()));
        }
        auto body = std::make_shared<Http1Body>(s, buf, p, slot->limits, slot->peer);
        req.body = body;
        const bool head_only = head.method() == http::verb::head;
        const bool wants_keep_alive = head.keep_alive();

        HttpResponse res;
        bool handled = true;
        // Requests being handled are capped server-wide; past the cap the answer is the budget's.
        const bool entered = !slot->limits || slot->limits->enter_request();
        if (entered) {
            try {
                res = co_await handler(req);
            } catch (...) {
                // A handler fault must cost one request, never the server.
                handled = false;
            }
            if (slot->limits) slot->limits->leave_request();
        }
        if (!handled) res = text_response(500, "Internal server error");
        body->invalidate();
        // Over the budget: answered at once, the body left unread, and the connection closes.
        const bool busy = body->refused_busy() || !entered;
        if (busy) res = busy_response();

        if (res.upgrade) {
            if (is_websocket_upgrade(p) && p.is_done()) {
                slot->stream = nullptr;
                co_return Upgrade{std::move(req.target), std::string(p.get()[http::field::sec_websocket_key]),
                                  std::move(res.upgrade)};
            }
            // Not something a WebSocket can be built on (the handler should have refused it).
            res = text_response(400, "Bad request");
        }

        bool keep = wants_keep_alive && !slot->stopping && !busy && !body->read_failed();
        if (keep && !p.is_done()) keep = co_await drain_body(s, buf, p);
        if (!co_await send(s, std::move(res), head_only, keep, slot->limits.get())) {
            graceful = false;
            break;
        }
        if (!keep) break;
    }
    slot->stream = nullptr;
    if (graceful) co_await linger_close(s);
    s.close();
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> serve_http1(AnyStream s, std::string preread, const HttpHandler& handler,
                                  std::shared_ptr<ConnectionSlot> slot, std::function<void()> left) {
    // The request loop runs in a frame of its own, which is gone (with its read buffer, parser and last request)
    // before an upgraded connection starts: a WebSocket lives for hours, and only the hand-off stays with it.
    auto requests = serve_requests(s, std::move(preread), handler, std::move(slot));
    std::optional<Upgrade> upgrade = co_await std::move(requests);
    if (!upgrade) co_return;
    if (left) left();
    co_await run_websocket(std::move(s), std::move(upgrade->target), std::move(upgrade->key),
                           std::move(upgrade->accept));
}

}  // namespace bm::net
