// HTTP/2 requests: handlers started once a read is through, request bodies read as the handler asks for them,
// and responses handed to nghttp2 (bodies from memory or from files, piece by piece).
#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/internal/h2_session.hpp"

namespace bm::net::h2 {
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::optional<std::size_t> declared_length(const HttpRequest& req) {
    const std::string* v = req.header("content-length");
    if (!v || v->empty() || v->size() > 19 || !std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return static_cast<std::size_t>(std::stoull(*v));
}

// The body of one HTTP/2 request, read as the handler asks for it. Each chunk taken opens the stream's window
// again, so the client sends on only as fast as the handler reads.
class H2Body final : public BodySource {
public:
    H2Body(std::weak_ptr<H2Conn> conn, std::weak_ptr<H2Stream> st) : conn_(std::move(conn)), st_(std::move(st)) {}
    asio::awaitable<Result<std::string>> read_all(std::size_t limit) override;

private:
    // Nothing more of this body is kept; the handler's reply ends the stream.
    static void refuse(H2Conn& conn, H2Stream& st, StreamState why) {
        st.state = why;
        conn.drop_pending(st);
    }

    std::weak_ptr<H2Conn> conn_;
    std::weak_ptr<H2Stream> st_;
    bool used_ = false;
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
        auto conn = conn_.lock();
        if (!st || !conn) co_return Failure("Request stream reset");
        const std::optional<std::size_t> length = declared_length(st->req);
        rate = conn->limits().min_body_rate;
        if (length && *length > limit) {
            refuse(*conn, *st, StreamState::dropping);
            co_return Failure(std::string(kBodyTooLarge));
        }
        // The whole body is reserved before more than the initial window of it is taken in; the window then
        // opens as far as the reservation goes. A body that has arrived whole is already paid for.
        if (!st->remote_closed) {
            const std::size_t want = length ? *length : limit;
            auto r = reserve_body(conn->limits().bodies, conn->peer(), want, *this);
            if (!r) {
                refuse(*conn, *st, StreamState::busy);
                co_return Failure(std::string(kServerBusy));
            }
            st->reservation = std::move(*r);
            rate = body_rate(conn->limits(), st->reservation);
            if (!st->gone() && want > static_cast<std::size_t>(kStreamWindow))
                conn->open_window(*st, static_cast<std::int32_t>(
                                           std::min<std::size_t>(want, static_cast<std::size_t>(kReservedStreamWindow))));
        }
    }
    for (;;) {
        auto conn = conn_.lock();
        auto st = st_.lock();
        if (!conn || !st) co_return Failure("Request stream reset");
        if (!st->pending.empty()) {
            const std::size_t n = st->pending.size();
            if (body.size() + n > limit) {
                refuse(*conn, *st, StreamState::dropping);
                co_return Failure(std::string(kBodyTooLarge));
            }
            body += st->pending;
            st->pending.clear();
            conn->consume(*st, n);
        }
        if (st->remote_closed) co_return body;
        if (st->state != StreamState::reading || conn->done()) co_return Failure("Request stream reset");
        // The whole body within its time, and the next bytes at the minimum rate.
        const auto due = std::min(deadline, body_rate_deadline(start, body.size() + 1, rate));
        if (Clock::now() >= due) co_return Failure("Request body timed out");
        auto& t = st->timer(conn->executor());
        t.expires_at(due);
        co_await t.async_wait(tuple_awaitable);
    }
}

}  // namespace

std::shared_ptr<BodySource> make_body(std::weak_ptr<H2Conn> conn, std::weak_ptr<H2Stream> st) {
    return std::make_shared<H2Body>(std::move(conn), std::move(st));
}

void H2Conn::open_window(H2Stream& st, std::int32_t window) {
    nghttp2_session_set_local_window_size(sess_, NGHTTP2_FLAG_NONE, st.id, window);
    wake_writer();
}

void H2Conn::consume(H2Stream& st, std::size_t n) {
    if (st.state != StreamState::closed) nghttp2_session_consume_stream(sess_, st.id, n);
    wake_writer();
}

void H2Conn::drop_pending(H2Stream& st) {
    if (!st.pending.empty() && st.state != StreamState::closed)
        nghttp2_session_consume_stream(sess_, st.id, st.pending.size());
    st.pending.clear();
    st.pending.shrink_to_fit();
    wake_writer();
}

void H2Conn::start(const std::shared_ptr<H2Stream>& st) {
    if (st->state == StreamState::oversized_head) {
        st->state = StreamState::dropping;
        drop_pending(*st);
        respond(*st, text_response(431, "Request header fields too large"), false);
        return;
    }
    if (st->req.target.empty()) st->req.target = st->authority;  // CONNECT carries no :path
    if (!st->authority.empty() && !st->req.header("host")) st->req.headers.emplace_back("host", st->authority);
    // Requests being handled are capped server-wide; past the cap the stream is refused, safe to retry.
    if (!limits_->enter_request()) {
        refuse_stream(*st);
        wake_writer();
        return;
    }
    ++running_;
    served_ = true;
    auto cancel = std::make_shared<asio::cancellation_signal>();
    st->cancel = cancel;
    // The signal lives as long as the task can use it: the completion handler holds it.
    auto task = run_stream(shared_from_this(), st);
    asio::co_spawn(s_.get_executor(), std::move(task),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
}

void H2Conn::start_and_cancel() {
    auto starts = std::move(starting_);
    starting_.clear();
    for (auto& st : starts)
        if (!done() && !st->gone() && find(st->id) == st) start(st);
    auto cancels = std::move(cancelling_);
    cancelling_.clear();
    for (auto& c : cancels) c->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> H2Conn::run_stream(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Stream> st) {
    HttpResponse res;
    bool handled = true;
    try {
        // A stream reset meanwhile cancels the handler: it ends at its next wait (for the state lock, a job,
        // a body) with an exception, caught here; a change already taken into a batch is waited out first.
        res = co_await self->handler_(st->req);
    } catch (...) {
        // A handler fault must cost one request, never the connection.
        handled = false;
    }
    co_await asio::this_coro::reset_cancellation_state();
    st->cancel.reset();
    --self->running_;
    self->limits_->leave_request();
    self->last_activity_ = Clock::now();
    if (!handled) res = text_response(500, "Internal server error");
    // Upgrades do not exist on HTTP/2; the handler should have refused already.
    if (res.upgrade) res = text_response(400, "Bad request");
    if (st->state == StreamState::busy) res = busy_response();
    // The stream may have been reset, or the connection gone, while the handler ran: look it up again.
    if (!self->done() && !st->gone() && self->find(st->id) == st) {
        if (st->state == StreamState::reading) st->state = StreamState::dropping;
        self->drop_pending(*st);
        self->respond(*st, std::move(res), st->req.method == "HEAD");
    }
    self->note_quiet();
    // A handler that never waited (most do not) ends the spawned task on its first turn, and the spawn then
    // posts its completion to the strand: one more hand-over to another thread per request, after the answer
    // but in the way of the next one. Passing once through dispatch, which runs at once as the strand is ours,
    // counts as a turn and spares that post.
    co_await asio::dispatch(asio::use_awaitable);
}

void H2Conn::note_quiet() {
    if (!served_ || running_ != 0 || responding_ != 0) return;
    served_ = false;
    if (slot_->quiet) slot_->quiet();
}

void H2Conn::respond(H2Stream& st, HttpResponse res, bool head_only) {
    if (st.responded || st.gone() || done()) return;
    st.responded = true;
    ++responding_;
    if (res.status < 200 || res.status > 599) res = text_response(500, "Internal server error");
    const bool no_body_status = res.status == 204 || res.status == 304;
    if (no_body_status) {
        res.body.clear();
        res.file.reset();
    }
    const std::uint64_t body_size = res.file ? res.file->size() : res.body.size();

    // nghttp2 copies names and values when the response is submitted, so they point into `res` and two small
    // buffers here. The handler's names are lower case already; any that are not are lowered in place.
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
    unsent_ += st.unsent;
    if (!st.out.empty()) {
        st.held = st.out.size();
        limits_->responses.take(st.held);
    }
    nghttp2_data_provider prd{};
    prd.source.ptr = &st;
    prd.read_callback = body_reader();
    if (nghttp2_submit_response(sess_, st.id, nva.data(), nva.size(), has_body ? &prd : nullptr) != 0)
        reset_stream(st, NGHTTP2_INTERNAL_ERROR);
    if (has_body) watch_stalls();
    wake_writer();
}

}  // namespace bm::net::h2
