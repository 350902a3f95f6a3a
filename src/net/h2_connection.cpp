// HTTP/2 with libnghttp2 over the type-erased stream: the only translation unit that drives an nghttp2 session.
// nghttp2 does the framing, HPACK, stream states and flow-control accounting; this file moves bytes, turns
// streams into protocol-neutral requests for the same handler as HTTP/1.1, and keeps the limits.
//
// Everything here runs on the connection's strand: the reader, the writer, the idle watch, every request
// handler of the connection and the graceful-stop hook. nghttp2 is never touched from anywhere else.
#include <algorithm>
#include <charconv>
#include <array>
#include <cctype>
#include <cstring>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "net/internal/transport.hpp"

namespace bm::net {
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Session tokens of up to 12000 bytes travel in headers; the same limit as HTTP/1.1's header block.
constexpr std::size_t kHeaderListLimit = 64 * 1024;
// What a client may send on one stream before the handler reads it: the memory one stream can pin before its
// body has been reserved in the server-wide budget. The connection window is returned as data arrives, so a
// stream that is never read cannot stall the others.
constexpr std::int32_t kStreamWindow = 64 * 1024;
// Once a body is reserved, its stream's window opens up to this, as the budget allows.
constexpr std::int32_t kReservedStreamWindow = 1024 * 1024;
// Streams that may carry a body at the same time; more are refused (REFUSED_STREAM, safe to retry).
constexpr std::size_t kMaxBodyStreams = 4;
constexpr std::int32_t kConnectionWindow = 1024 * 1024;
// Body bytes a client may still send, to be dropped, once its stream has been answered.
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;
constexpr auto kBodyTimeout = 120s;  // a whole body of the largest accepted size
constexpr auto kWriteTimeout = 30s;  // one write to a peer that stopped reading
constexpr auto kLinger = 1s;         // after the last frame, for the peer to close first
constexpr std::size_t kLingerDrop = 256 * 1024;  // read and dropped meanwhile, at most
// Streams a client may reset before their answer: a burst, then so many a second. Past it the connection is
// closed (GOAWAY ENHANCE_YOUR_CALM): each reset stream cost a request head and a handler start.
constexpr double kResetBurst = 100;
constexpr double kResetsPerSecond = 10;
// Header lists over the limit a connection may send; the next one closes it.
constexpr int kHeaderListStrikes = 1;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct H2Conn;

struct H2Stream {
    explicit H2Stream(std::int32_t stream_id) : id(stream_id) {}

    // Wakes a body reader waiting for data. The timer is made only for a reader that waits: most requests
    // have no body, and a timer costs a service look-up under a lock.
    void wake() {
        if (wake_timer) wake_timer->cancel();
    }
    asio::steady_timer& timer(const asio::any_io_executor& ex) {
        if (!wake_timer) wake_timer.emplace(ex);
        return *wake_timer;
    }

    std::int32_t id;
    HttpRequest req;
    std::string authority;
    std::size_t header_bytes = 0;
    bool headers_too_large = false;

    std::string pending;          // received, not yet taken by the handler
    bool remote_closed = false;   // END_STREAM received: the body is complete
    bool discard = false;         // nobody will read the body any more: data is dropped as it comes
    bool closed = false;          // nghttp2 closed the stream (finished or reset)
    bool responded = false;
    bool reset_sent = false;
    bool carries_body = false;    // counted among the connection's body streams
    bool busy = false;            // its body did not fit the budget
    BodyReservation reservation;  // the body's share of the budget, until the stream ends
    std::size_t drained = 0;      // body bytes dropped after the response
    std::optional<asio::steady_timer> wake_timer;

    std::string out;  // response body being sent
    std::size_t off = 0;
    std::shared_ptr<const FileBody> file;  // or a file, read piece by piece as the peer's windows allow
    std::uint64_t file_off = 0;
    std::size_t unsent = 0;        // response body bytes not yet handed to nghttp2 (counted per connection)
    std::size_t held = 0;          // bytes of `out` counted in the server-wide response budget
    std::shared_ptr<SharedLimits> limits;
    std::optional<Clock::time_point> stalled_since;  // the response could not send from then on
    // Stops the handler at its next wait once the stream is gone; set while the handler runs.
    std::shared_ptr<asio::cancellation_signal> cancel;

    ~H2Stream() {
        if (limits && held) limits->responses.give(held);
    }
};

bool is_connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade" || name == "te" || name == "content-length";
}

std::string content_length_of(const HttpRequest& req) {
    const std::string* v = req.header("content-length");
    return v ? *v : std::string();
}

// The body of one HTTP/2 request, read as the handler asks for it. Each chunk taken opens the stream's window
// again, so the client sends on only as fast as the handler reads.
class H2Body final : public BodySource {
public:
    H2Body(std::weak_ptr<H2Conn> conn, std::weak_ptr<H2Stream> st) : conn_(std::move(conn)), st_(std::move(st)) {}
    asio::awaitable<Result<std::string>> read_all(std::size_t limit) override;

private:
    static void refuse(H2Conn& conn, H2Stream& st);

    std::weak_ptr<H2Conn> conn_;
    std::weak_ptr<H2Stream> st_;
    bool used_ = false;
};

struct H2Conn : std::enable_shared_from_this<H2Conn> {
    AnyStream s;
    HttpHandler handler;
    std::shared_ptr<ConnectionSlot> slot;
    nghttp2_session* sess = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams;
    asio::steady_timer wake;
    asio::steady_timer idle_timer;
    // Requests, data and responses move it; PING, SETTINGS and WINDOW_UPDATE frames do not.
    Clock::time_point last_activity = Clock::now();
    bool had_request = false;  // until then, the first-head deadline holds
    std::size_t running = 0;  // handlers not yet returned, their streams reset or not
    std::size_t body_streams = 0;
    std::vector<std::shared_ptr<H2Stream>> starting;  // request heads complete in this read; started after it
    std::vector<std::shared_ptr<asio::cancellation_signal>> cancelling;  // handlers of streams reset in this read
    std::size_t unsent = 0;  // response body bytes of open streams not yet sent
    double reset_credit = kResetBurst;
    Clock::time_point reset_refill = Clock::now();
    int header_strikes = 0;
    asio::steady_timer stall_timer;
    bool reader_done = false;
    bool done = false;
    bool goaway_sent = false;
    bool broken = false;  // set up failed, or the session hit a fatal error
    bool in_session = false;  // inside mem_recv / mem_send: nghttp2 must not be re-entered
    bool writing = false;     // a write is in flight; its completion flushes again
    std::string out;          // the bytes of that write

    H2Conn(AnyStream st, HttpHandler h, std::shared_ptr<ConnectionSlot> sl)
        : s(std::move(st)), handler(std::move(h)), slot(std::move(sl)), wake(s.get_executor()),
          idle_timer(s.get_executor()), stall_timer(s.get_executor()) {
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_option* opt = nullptr;
        if (nghttp2_session_callbacks_new(&cb) != 0 || nghttp2_option_new(&opt) != 0) {
            if (cb) nghttp2_session_callbacks_del(cb);
            broken = true;
            return;
        }
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
        nghttp2_session_callbacks_set_on_frame_send_callback(cb, on_frame_send);
        // Window updates follow what the handlers actually take, so an unread body stays within its window.
        nghttp2_option_set_no_auto_window_update(opt, 1);
        const int rv = nghttp2_session_server_new2(&sess, cb, this, opt);
        nghttp2_session_callbacks_del(cb);
        nghttp2_option_del(opt);
        if (rv != 0) {
            sess = nullptr;
            broken = true;
            return;
        }
        // No SETTINGS_ENABLE_CONNECT_PROTOCOL: WebSockets stay on HTTP/1.1.
        const nghttp2_settings_entry iv[] = {
            // No more open streams than handlers may run: a client that keeps to it is never refused for them.
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
             static_cast<std::uint32_t>(std::min<std::size_t>(
                 kMaxConcurrentStreams, slot->limits ? slot->limits->h2_handlers : kMaxConcurrentStreams))},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderListLimit)},
        };
        stall_timer.expires_at(Clock::time_point::max());
        if (nghttp2_submit_settings(sess, NGHTTP2_FLAG_NONE, iv, std::size(iv)) != 0 ||
            nghttp2_session_set_local_window_size(sess, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0)
            broken = true;
    }
    ~H2Conn() {
        if (sess) nghttp2_session_del(sess);
    }
    H2Conn(const H2Conn&) = delete;
    H2Conn& operator=(const H2Conn&) = delete;

    static H2Conn& self(void* ud) { return *static_cast<H2Conn*>(ud); }

    std::shared_ptr<H2Stream> find(std::int32_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second;
    }

    // Sends what nghttp2 has queued, at once from the calling task: waking a separate writer task would cost a
    // hand-over between threads per response. Inside nghttp2's own callbacks it only notes the wish; the
    // caller of mem_recv flushes afterwards.
    void wake_writer() {
        if (in_session) return;
        flush();
    }

    // ---- nghttp2 callbacks (inside mem_recv / mem_send, on the strand) ----

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* ud) {
        if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        H2Conn& c = self(ud);
        auto st = std::make_shared<H2Stream>(f->hd.stream_id);
        st->req.h2 = true;
        st->req.body = std::make_shared<H2Body>(c.weak_from_this(), st);
        st->limits = c.slot->limits;
        c.streams[f->hd.stream_id] = std::move(st);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t nl,
                         const std::uint8_t* value, std::size_t vl, std::uint8_t, void* ud) {
        // Trailers are accepted and ignored.
        if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        H2Conn& c = self(ud);
        auto st = c.find(f->hd.stream_id);
        if (!st || st->headers_too_large) return 0;
        // Counted as HPACK counts a header list: name, value and 32 bytes per field.
        st->header_bytes += nl + vl + 32;
        if (st->header_bytes > kHeaderListLimit) {
            // Nothing more of this list is looked at: the stream is reset and the rest of the block only keeps
            // the decoder's table in step (a list of references to one large table entry costs far more to
            // decode than to send). A connection that does it again is closed.
            st->headers_too_large = true;
            st->req.headers.clear();
            st->req.headers.shrink_to_fit();
            if (++c.header_strikes > kHeaderListStrikes) {
                nghttp2_session_terminate_session(c.sess, NGHTTP2_ENHANCE_YOUR_CALM);
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            }
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        // nghttp2 has already refused upper-case names, bad characters and misplaced pseudo-headers.
        std::string_view n(reinterpret_cast<const char*>(name), nl);
        std::string v(reinterpret_cast<const char*>(value), vl);
        if (n == ":method") st->req.method = std::move(v);
        else if (n == ":path") st->req.target = std::move(v);
        else if (n == ":authority") st->authority = std::move(v);
        else if (!n.empty() && n[0] != ':') st->req.headers.emplace_back(std::string(n), std::move(v));
        return 0;
    }

    static int on_data(nghttp2_session* sess, std::uint8_t, std::int32_t id, const std::uint8_t* d, std::size_t len,
                       void* ud) {
        H2Conn& c = self(ud);
        // The connection window comes back at once; each stream's own window bounds what it can hold.
        nghttp2_session_consume_connection(sess, len);
        auto st = c.find(id);
        if (!st || st->discard) {
            nghttp2_session_consume_stream(sess, id, len);
            // A client still sending after its answer is left to finish a body of a sensible size (some
            // clients treat an early reset as a failure of the whole exchange); beyond that it is asked to stop.
            if (st && st->responded && !st->reset_sent && (st->drained += len) > kDrainLimit) {
                st->reset_sent = true;
                nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
            }
            return 0;
        }
        st->pending.append(reinterpret_cast<const char*>(d), len);
        st->wake();
        return 0;
    }

    static int on_frame_send(nghttp2_session* sess, const nghttp2_frame* f, void* ud) {
        if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
        H2Conn& c = self(ud);
        c.last_activity = Clock::now();
        // A body refused for the budget is not waited for: once the answer is out, the client is told to stop
        // sending it (not before, as the reset would overtake the answer's data).
        if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            auto st = c.find(f->hd.stream_id);
            if (st && st->busy && !st->remote_closed && !st->reset_sent) {
                st->reset_sent = true;
                nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
            }
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session* sess, const nghttp2_frame* f, void* ud) {
        H2Conn& c = self(ud);
        if (f->hd.type == NGHTTP2_RST_STREAM) {
            c.peer_reset();
            return 0;
        }
        if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
        c.last_activity = Clock::now();
        auto st = c.find(f->hd.stream_id);
        if (!st) return 0;
        if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
            c.had_request = true;
            // Too many handlers running (reset streams' included), too much unsent, or the server's response
            // budget spent: refused, safe to retry once the client has read.
            if (c.refuses_new_stream()) {
                st->discard = true;
                st->reset_sent = true;
                nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
                c.streams.erase(st->id);
                return 0;
            }
            if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
                if (c.body_streams >= kMaxBodyStreams) {
                    st->discard = true;
                    st->reset_sent = true;
                    nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
                    c.streams.erase(st->id);
                    return 0;
                }
                ++c.body_streams;
                st->carries_body = true;
            }
        }
        if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            st->remote_closed = true;
            st->wake();
        }
        // Started once the read is through: a stream reset in the same read never costs a handler.
        if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) c.starting.push_back(st);
        return 0;
    }

    bool refuses_new_stream() const {
        const SharedLimits* l = slot->limits.get();
        if (!l) return false;
        return running + starting.size() >= l->h2_handlers || unsent > l->response_per_connection ||
               l->responses.over();
    }

    // A client that keeps resetting streams is asked to stop and cut off.
    void peer_reset() {
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - reset_refill).count();
        reset_refill = now;
        reset_credit = std::min(kResetBurst, reset_credit + elapsed * kResetsPerSecond) - 1;
        if (reset_credit < 0) nghttp2_session_terminate_session(sess, NGHTTP2_ENHANCE_YOUR_CALM);
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
        H2Conn& c = self(ud);
        auto it = c.streams.find(id);
        if (it == c.streams.end()) return 0;
        H2Stream& st = *it->second;
        st.closed = true;
        st.pending.clear();
        st.wake();
        st.reservation.release();
        if (st.carries_body) --c.body_streams;
        // What was not sent is no longer owed; a handler still running stops at its next wait.
        c.unsent -= st.unsent;
        st.unsent = 0;
        st.file.reset();
        if (st.held) {
            st.limits->responses.give(st.held);
            st.held = 0;
        }
        st.out.clear();
        st.out.shrink_to_fit();
        if (st.cancel) c.cancelling.push_back(std::move(st.cancel));
        c.streams.erase(it);
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                             nghttp2_data_source* src, void* ud) {
        H2Conn& c = self(ud);
        auto* st = static_cast<H2Stream*>(src->ptr);
        std::size_t n = 0;
        if (st->file) {
            // Read from the file only now that the peer's windows let it go out.
            n = static_cast<std::size_t>(std::min<std::uint64_t>(len, st->file->size() - st->file_off));
            if (!st->file->read(st->file_off, reinterpret_cast<char*>(buf), n)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            st->file_off += n;
            if (st->file_off == st->file->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        } else {
            n = std::min(len, st->out.size() - st->off);
            std::memcpy(buf, st->out.data() + st->off, n);
            st->off += n;
            if (st->off == st->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        const std::size_t counted = std::min(n, st->unsent);
        st->unsent -= counted;
        c.unsent -= counted;
        st->stalled_since.reset();
        return static_cast<ssize_t>(n);
    }

    // ---- requests ----

    void start(const std::shared_ptr<H2Stream>& st) {
        if (st->headers_too_large) {
            st->discard = true;
            drop_pending(*st);
            respond(*st, text_response(431, "Request header fields too large"), false);
            return;
        }
        if (st->req.target.empty()) st->req.target = st->authority;  // CONNECT carries no :path
        if (!st->authority.empty() && !st->req.header("host")) st->req.headers.emplace_back("host", st->authority);
        // Requests being handled are capped server-wide; past the cap the stream is refused, safe to retry.
        if (slot->limits && !slot->limits->enter_request()) {
            st->discard = true;
            st->reset_sent = true;
            nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
            wake_writer();
            return;
        }
        ++running;
        auto cancel = std::make_shared<asio::cancellation_signal>();
        st->cancel = cancel;
        // The signal lives as long as the task can use it: the completion handler holds it.
        asio::co_spawn(s.get_executor(), run_stream(shared_from_this(), st),
                       asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
    }

    // Starts the handlers of the request heads of the last read whose streams are still open, and stops those of
    // streams that were reset.
    void start_and_cancel() {
        auto starts = std::move(starting);
        starting.clear();
        for (auto& st : starts)
            if (!st->closed && !done && find(st->id) == st) start(st);
        auto cancels = std::move(cancelling);
        cancelling.clear();
        for (auto& c : cancels) c->emit(asio::cancellation_type::terminal);
    }

    static asio::awaitable<void> run_stream(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Stream> st) {
        HttpResponse res;
        bool handled = true;
        try {
            // A stream reset meanwhile cancels the handler: it ends at its next wait (for the state lock, a job,
            // a body) with an exception, caught here.
            res = co_await self->handler(st->req);
        } catch (...) {
            // A handler fault must cost one request, never the connection.
            handled = false;
        }
        co_await asio::this_coro::reset_cancellation_state();
        st->cancel.reset();
        --self->running;
        if (self->slot->limits) self->slot->limits->leave_request();
        self->last_activity = Clock::now();
        if (!handled) res = text_response(500, "Internal server error");
        // Upgrades do not exist on HTTP/2; the handler should have refused already.
        if (res.upgrade) res = text_response(400, "Bad request");
        if (st->busy) res = busy_response();
        // The stream may have been reset, or the connection gone, while the handler ran: look it up again.
        if (!self->done && !st->closed && self->find(st->id) == st) {
            st->discard = true;
            self->drop_pending(*st);
            self->respond(*st, std::move(res), st->req.method == "HEAD");
        }
        // A handler that never waited (most do not) ends the spawned task on its first turn, and the spawn then
        // posts its completion to the strand: one more hand-over to another thread per request, after the answer
        // but in the way of the next one. Passing once through dispatch, which runs at once as the strand is
        // ours, counts as a turn and spares that post.
        co_await asio::dispatch(asio::use_awaitable);
    }

    // Unread body bytes return their window, so a stream that nobody reads does not hold the peer up.
    void drop_pending(H2Stream& st) {
        if (!st.pending.empty() && !st.closed) nghttp2_session_consume_stream(sess, st.id, st.pending.size());
        st.pending.clear();
        st.pending.shrink_to_fit();
        wake_writer();
    }

    void respond(H2Stream& st, HttpResponse res, bool head_only) {
        if (st.responded || st.closed || done) return;
        st.responded = true;
        if (res.status < 200 || res.status > 599) res = text_response(500, "Internal server error");
        const bool no_body_status = res.status == 204 || res.status == 304;
        if (no_body_status) {
            res.body.clear();
            res.file.reset();
        }
        const std::uint64_t body_size = res.file ? res.file->size() : res.body.size();

        // nghttp2 copies names and values when the response is submitted, so they point into `res` and two
        // small buffers here. The handler's names are lower case already; any that are not are lowered in place.
        char status[4];
        std::to_chars(status, status + 3, res.status);
        char length[24];
        const auto length_end = std::to_chars(length, length + sizeof length, body_size).ptr;
        std::vector<nghttp2_nv> nva;
        nva.reserve(res.headers.size() + 2);
        const auto add = [&nva](std::string_view n, std::string_view v) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                           NGHTTP2_NV_FLAG_NONE});
        };
        add(":status", std::string_view(status, 3));
        for (auto& [name, value] : res.headers) {
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (name.empty() || name[0] == ':' || is_connection_specific(name)) continue;
            if (!nghttp2_check_header_name(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()) ||
                !nghttp2_check_header_value(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()))
                continue;
            add(name, value);
        }
        if (!no_body_status) add("content-length", std::string_view(length, length_end));

        st.out = head_only ? std::string() : std::move(res.body);
        st.off = 0;
        if (!head_only && res.file && body_size > 0) st.file = std::move(res.file);
        const bool has_body = !st.out.empty() || st.file;
        // Owed to the peer until it reads; the bytes in memory count server-wide as well.
        st.unsent = has_body ? static_cast<std::size_t>(body_size) : 0;
        unsent += st.unsent;
        if (st.limits && !st.out.empty()) {
            st.held = st.out.size();
            st.limits->responses.take(st.held);
        }
        nghttp2_data_provider prd{};
        prd.source.ptr = &st;
        prd.read_callback = read_body;
        if (nghttp2_submit_response(sess, st.id, nva.data(), nva.size(), has_body ? &prd : nullptr) != 0)
            nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
        if (has_body) watch_stalls();
        wake_writer();
    }

    // ---- responses the peer does not take ----

    // A response whose windows stay shut is reset after the stall time: a client cannot keep what it asked for
    // waiting in the server for as long as the connection lives.
    void watch_stalls() {
        if (!slot->limits || stall_timer.expiry() != Clock::time_point::max()) return;
        stall_timer.expires_after(stall_period());
    }
    std::chrono::milliseconds stall_period() const {
        return std::max(std::chrono::milliseconds(50), slot->limits->stall_timeout / 4);
    }

    asio::awaitable<void> stall_watch() {
        while (!done) {
            co_await stall_timer.async_wait(tuple_awaitable);
            if (done || !slot->limits) break;
            if (stall_timer.expiry() > Clock::now()) continue;  // re-armed meanwhile
            const auto now = Clock::now();
            bool owed = false;
            std::vector<std::int32_t> stalled;
            for (auto& [id, st] : streams) {
                if (st->unsent == 0) continue;
                owed = true;
                if (nghttp2_session_get_stream_remote_window_size(sess, id) > 0) {
                    st->stalled_since.reset();
                    continue;
                }
                if (!st->stalled_since) st->stalled_since = now;
                else if (now - *st->stalled_since >= slot->limits->stall_timeout) stalled.push_back(id);
            }
            for (std::int32_t id : stalled) {
                if (auto st = find(id)) st->reset_sent = true;
                nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            }
            if (!stalled.empty()) wake_writer();
            if (owed) stall_timer.expires_after(stall_period());
            else stall_timer.expires_at(Clock::time_point::max());
        }
    }

    // ---- graceful stop ----

    // GOAWAY names the last stream taken; those finish, later ones are refused, then the connection ends.
    void begin_stop() {
        if (goaway_sent || done || !sess) return;
        goaway_sent = true;
        nghttp2_submit_goaway(sess, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(sess),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        wake_writer();
    }

    // ---- I/O ----

    bool feed(const char* d, std::size_t n) {
        in_session = true;
        const ssize_t rv = nghttp2_session_mem_recv(sess, reinterpret_cast<const std::uint8_t*>(d), n);
        in_session = false;
        start_and_cancel();
        wake_writer();
        if (rv < 0) {
            // A peer that breaks the protocol is told so, then cut; nghttp2 may have queued its GOAWAY already.
            nghttp2_session_terminate_session(sess, NGHTTP2_PROTOCOL_ERROR);
            return false;
        }
        return true;
    }

    // After the last frame (a GOAWAY, for a broken rule or a stop) what the peer still sends is read and dropped
    // until it closes or the linger ends, never decoded: a client cut off for a broken rule cannot go on at once
    // on its next connection, and every byte it sent meanwhile cost a read only.
    asio::awaitable<void> reader(std::string preread) {
        bool feeding = preread.empty() || feed(preread.data(), preread.size());
        std::size_t dropped = 0;
        std::array<char, 16 * 1024> buf;
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
            if (ec) break;
            if (feeding && !done) {
                feeding = feed(buf.data(), n);
                continue;
            }
            // Past a sensible amount the peer is not read at all any more: it waits, until the linger ends.
            if ((dropped += n) > kLingerDrop) {
                asio::steady_timer hold(s.get_executor(), kLinger);
                co_await hold.async_wait(tuple_awaitable);
                break;
            }
        }
        reader_done = true;
        wake_writer();
    }

    // Gathers queued frames (up to 64 KiB per write) and writes them; when nothing is left and the session
    // wants neither to read nor to write, or the reader has gone, the connection ends.
    void flush() {
        if (writing || done) return;
        out.clear();
        bool failed = false;
        in_session = true;
        while (out.size() < 64 * 1024) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(sess, &data);
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        in_session = false;
        if (failed) {
            finish(false);
            return;
        }
        if (out.empty()) {
            if (reader_done || (!nghttp2_session_want_read(sess) && !nghttp2_session_want_write(sess)))
                finish(true);
            return;
        }
        // Most responses fit the socket's buffer: written at once, they cost no completion to wait for.
        std::size_t sent = s.try_write(asio::buffer(out));
        if (sent == out.size()) {
            out.clear();
            flush();
            return;
        }
        out.erase(0, sent);
        writing = true;
        s.expires_after(kWriteTimeout);
        asio::async_write(s, asio::buffer(out), [self = shared_from_this()](error_code ec, std::size_t) {
            self->s.expires_never();
            self->writing = false;
            if (ec) self->finish(false);
            else self->flush();
        });
    }

    // Lives as long as the connection does: the reader and the idle watch run beside it.
    asio::awaitable<void> writer() {
        flush();
        while (!done) {
            wake.expires_at(Clock::time_point::max());
            co_await wake.async_wait(tuple_awaitable);
        }
    }

    // Ends the connection's life: no handler answers any more, waiting body readers give up, and the reader
    // ends, at once after a failure, after a short linger otherwise.
    void finish(bool graceful) {
        if (done) return;
        done = true;
        wake.cancel();
        slot->on_stop = nullptr;
        idle_timer.cancel();
        stall_timer.cancel();
        for (auto& [id, st] : streams) {
            st->wake();
            if (st->cancel) st->cancel->emit(asio::cancellation_type::terminal);
        }
        if (reader_done) return;
        if (graceful) s.expires_after(kLinger);
        else s.close();
    }

    asio::awaitable<void> idle_watch() {
        while (!done) {
            const auto now = Clock::now();
            const auto idle = slot->h2_idle_timeout;
            const auto quiet_until = had_request ? last_activity + idle : slot->first_head_deadline;
            if (running == 0 && now >= quiet_until) {
                nghttp2_session_terminate_session(sess, NGHTTP2_NO_ERROR);
                wake_writer();
                co_return;
            }
            auto due = running == 0 ? quiet_until : now + idle;
            if (due <= now) due = now + idle;
            idle_timer.expires_at(due);
            co_await idle_timer.async_wait(tuple_awaitable);
        }
    }
};

asio::awaitable<Result<std::string>> H2Body::read_all(std::size_t limit) {
    if (used_) co_return Failure("Request body already consumed");
    used_ = true;
    std::string body;
    const auto start = Clock::now();
    const auto deadline = start + kBodyTimeout;
    std::size_t rate = 0;
    {
        auto st = st_.lock();
        if (!st) co_return Failure("Request stream reset");
        const std::string declared = content_length_of(st->req);
        std::optional<std::size_t> length;
        if (!declared.empty() && declared.size() <= 19 &&
            std::all_of(declared.begin(), declared.end(), [](char c) { return c >= '0' && c <= '9'; }))
            length = static_cast<std::size_t>(std::stoull(declared));
        auto conn = conn_.lock();
        if (!conn) co_return Failure("Request stream reset");
        if (conn->slot->limits) rate = conn->slot->limits->min_body_rate;
        if (length && *length > limit) {
            refuse(*conn, *st);
            co_return Failure(std::string(kBodyTooLarge));
        }
        // The whole body is reserved before more than the initial window of it is taken in; the window then
        // opens as far as the reservation goes. A body that has arrived whole is already paid for.
        if (!st->remote_closed) {
            const std::size_t want = length ? *length : limit;
            auto r = reserve_body(conn->slot->limits ? conn->slot->limits->bodies : nullptr, conn->slot->peer, want, *this);
            if (!r) {
                st->busy = true;
                refuse(*conn, *st);
                co_return Failure(std::string(kServerBusy));
            }
            st->reservation = std::move(*r);
            if (!st->closed && want > static_cast<std::size_t>(kStreamWindow)) {
                const auto window = static_cast<std::int32_t>(
                    std::min<std::size_t>(want, static_cast<std::size_t>(kReservedStreamWindow)));
                nghttp2_session_set_local_window_size(conn->sess, NGHTTP2_FLAG_NONE, st->id, window);
                conn->wake_writer();
            }
        }
    }
    for (;;) {
        auto conn = conn_.lock();
        auto st = st_.lock();
        if (!conn || !st) co_return Failure("Request stream reset");
        if (!st->pending.empty()) {
            const std::size_t n = st->pending.size();
            if (body.size() + n > limit) {
                refuse(*conn, *st);
                co_return Failure(std::string(kBodyTooLarge));
            }
            body += st->pending;
            st->pending.clear();
            if (!st->closed) nghttp2_session_consume_stream(conn->sess, st->id, n);
            conn->wake_writer();
        }
        if (st->remote_closed) co_return body;
        if (st->closed || conn->done) co_return Failure("Request stream reset");
        // The whole body within its time, and the next bytes at the minimum rate.
        const auto due = std::min(deadline, body_rate_deadline(start, body.size() + 1, rate));
        if (Clock::now() >= due) co_return Failure("Request body timed out");
        auto& t = st->timer(conn->s.get_executor());
        t.expires_at(due);
        co_await t.async_wait(tuple_awaitable);
    }
}

// Over the limit: nothing more of this body is kept; the handler's reply ends the stream.
void H2Body::refuse(H2Conn& conn, H2Stream& st) {
    st.discard = true;
    conn.drop_pending(st);
}

}  // namespace

asio::awaitable<std::optional<bool>> sniff_http2_preface(AnyStream& s, std::string& preread, ConnectionSlot& slot) {
    slot.stream = &s;
    slot.idle = true;
    std::array<char, kPreface.size()> buf;
    std::optional<bool> result;
    for (;;) {
        if (!kPreface.starts_with(preread)) {
            result = false;
            break;
        }
        if (preread.size() == kPreface.size()) {
            result = true;
            break;
        }
        if (slot.stopping) break;
        // One deadline for the whole preface: a client trickling it byte by byte gains nothing.
        s.expires_after(time_until(slot.first_head_deadline));
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), kPreface.size() - preread.size()),
                                                  tuple_awaitable);
        s.expires_never();
        if (ec) break;
        preread.append(buf.data(), n);
    }
    // The stream object moves on from here; a stop request must not reach the moved-from one.
    slot.stream = nullptr;
    co_return result;
}

asio::awaitable<void> serve_http2(AnyStream s, std::string preread, const HttpHandler& handler,
                                  std::shared_ptr<ConnectionSlot> slot) {
    auto conn = std::make_shared<H2Conn>(std::move(s), handler, slot);
    if (conn->broken) {
        conn->s.close();
        co_return;
    }
    slot->stream = &conn->s;
    slot->idle = false;  // an HTTP/2 connection is ended with GOAWAY, never cut while idle
    slot->on_stop = [weak = std::weak_ptr<H2Conn>(conn)] {
        if (auto c = weak.lock()) c->begin_stop();
    };
    if (slot->stopping) conn->begin_stop();

    // Handlers spawned by the reader hold the connection; it outlives this task when they run on.
    co_await (conn->reader(std::move(preread)) && conn->writer() && conn->idle_watch() && conn->stall_watch());

    slot->on_stop = nullptr;
    slot->stream = nullptr;
    conn->s.expires_never();
    conn->s.close();
}

}  // namespace bm::net
