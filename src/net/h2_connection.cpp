// HTTP/2 connections: the preface sniff, the bytes in and out of the nghttp2 session, and the connection's life
// (its start, the graceful stop, the end; the watches beside it are in h2_watches.cpp). The session never gets
// more than the peer reads: while a write waits for the peer and frames pile up in the session, nothing more is
// read.
#include <array>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/http_server.hpp"
#include "net/internal/h2_session.hpp"

namespace bm::net {
namespace h2 {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
std::atomic<std::size_t> write_buffers{0};

}  // namespace

std::size_t write_buffers_ForTest() { return write_buffers.load(); }

H2Conn::H2Conn(AnyStream st, HttpHandler h, std::shared_ptr<ConnectionSlot> sl)
    : s_(std::move(st)), handler_(std::move(h)), slot_(std::move(sl)), limits_(slot_->limits),
      wake_(s_.get_executor()), idle_timer_(s_.get_executor()), stall_timer_(s_.get_executor()),
      read_gate_(s_.get_executor()) {
    stall_timer_.expires_at(Clock::time_point::max());
    if (slot_->cost) {
        auto costs = limits_->costs.lock();
        costs->charge(slot_->cost, Ledger::Part::session, kH2SessionCost);
        small_allowance_ = costs->small_allowance(slot_->peer, Clock::now());
    }
    sess_ = new_server_session(this);
    if (!sess_) return;
    // No SETTINGS_ENABLE_CONNECT_PROTOCOL: WebSockets stay on HTTP/1.1.
    const nghttp2_settings_entry iv[] = {
        // No more open streams than handlers may run: a client that keeps to it is never refused for them.
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
         static_cast<std::uint32_t>(std::min<std::size_t>(kMaxConcurrentStreams, limits_->h2_handlers))},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderListLimit)},
    };
    if (nghttp2_submit_settings(sess_, NGHTTP2_FLAG_NONE, iv, std::size(iv)) != 0 ||
        nghttp2_session_set_local_window_size(sess_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
        nghttp2_session_del(sess_);
        sess_ = nullptr;
    }
}

H2Conn::~H2Conn() {
    unpark();
    write_buffers.fetch_sub(counted_buffer_);
    if (slot_->cost) limits_->costs.lock()->charge(slot_->cost, Ledger::Part::session, 0);
    if (sess_) nghttp2_session_del(sess_);
}

void H2Conn::count_write_buffer() {
    const std::size_t held = out_.capacity();
    if (held == counted_buffer_) return;
    write_buffers.fetch_add(held - counted_buffer_);  // wraps around as it should when the buffer shrank
    counted_buffer_ = held;
}

std::shared_ptr<H2Stream> H2Conn::find(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

// Sends at once from the calling task: waking a separate writer task would cost a hand-over between threads per
// response.
void H2Conn::wake_writer() {
    if (in_session_) return;
    flush();
}

void H2Conn::reset_stream(H2Stream& st, std::uint32_t code) {
    if (st.gone()) return;
    st.state = StreamState::reset;
    drop_pending(st);
    st.wake();
    nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, st.id, code);
}

void H2Conn::cut(std::uint32_t code) {
    // The linger runs from the first cut; a later one must not stretch it.
    if (cut_off()) return;
    nghttp2_session_terminate_session(sess_, code);
    // Such a peer may not read its GOAWAY either: what is still being written gets the linger, no more.
    write_timeout_ = kLinger;
    if (writing_) {
        write_due_ = Clock::now() + kLinger;
        s_.expires_after(kLinger);
    }
    wake_writer();
}

void H2Conn::count_reset() {
    if (!resets_.spend(Clock::now())) cut(NGHTTP2_ENHANCE_YOUR_CALM);
}

bool H2Conn::refuses_new_stream() const {
    return running_ + starting_.size() >= limits_->h2_handlers || unsent_ > limits_->response_per_connection ||
           limits_->responses.over();
}

std::size_t H2Conn::body_streams() const {
    std::size_t n = 0;
    for (const auto& [id, st] : streams_)
        if (!st->remote_closed && !st->gone()) ++n;
    return n;
}

// Frames that cost work and carry nothing are counted before nghttp2 sees them (it reports no frame it ignores,
// such as DATA on a closed stream).
void H2Conn::look_at(const FrameScanner::Head& h) {
    if (h.type != FrameScanner::kData) return;
    const bool empty = h.length == 0 && !(h.flags & FrameScanner::kEndStream);
    if ((empty || !streams_.contains(h.stream)) && !idle_frames_.spend(Clock::now()))
        cut(NGHTTP2_ENHANCE_YOUR_CALM);
}

bool H2Conn::receiving() const {
    return (phase_ == Phase::serving || phase_ == Phase::stopping) && nghttp2_session_want_read(sess_);
}

void H2Conn::feed(std::string_view& in) {
    in_session_ = true;
    while (!in.empty() && queued() <= (writing_ ? pause_frames() : kPauseFrames)) {
        std::optional<FrameScanner::Head> head;
        const std::size_t n = scanner_.next(in, head);
        if (head) look_at(*head);
        const ssize_t rv = nghttp2_session_mem_recv(sess_, reinterpret_cast<const std::uint8_t*>(in.data()), n);
        in.remove_prefix(n);
        if (rv < 0) {
            phase_ = Phase::failed;
            break;
        }
        if (!nghttp2_session_want_read(sess_)) break;
    }
    in_session_ = false;
    // A peer that breaks the protocol is told so, then cut; nghttp2 may have queued its GOAWAY already.
    if (phase_ == Phase::failed) nghttp2_session_terminate_session(sess_, NGHTTP2_PROTOCOL_ERROR);
    start_and_cancel();
    // Frames made without reading anything more (answers to what was read, resets of stalled responses) and
    // still not taken by the peer.
    if (queued() > kCalmFrames) cut(NGHTTP2_ENHANCE_YOUR_CALM);
    wake_writer();
}

void H2Conn::resume_deferred(std::int32_t id) {
    for (auto& [sid, st] : streams_)
        if ((id == 0 || sid == id) && st->deferred_since) nghttp2_session_resume_data(sess_, sid);
}

// After the last frame (a GOAWAY, for a broken rule or a stop) what the peer still sends is read and dropped
// until it closes or the linger ends, never decoded: a client cut off for a broken rule cannot go on at once on
// its next connection, and every byte it sent meanwhile cost a read only.
asio::awaitable<void> H2Conn::reader(std::string preread) {
    std::array<char, kReadSize> buf;
    std::string_view in = preread;
    std::size_t dropped = 0;
    for (;;) {
        while (!in.empty() && receiving()) {
            if (writing_ && queued() > pause_frames()) {
                pause_reading();
                // Resumed when the write completes (the peer read) or the connection ends.
                read_gate_.expires_at(Clock::time_point::max());
                co_await read_gate_.async_wait(tuple_awaitable);
                continue;
            }
            feed(in);
        }
        auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf), tuple_awaitable);
        if (ec) break;
        if (receiving()) {
            in = std::string_view(buf.data(), n);
            continue;
        }
        // Past a sensible amount the peer is not read at all any more: it waits, until the linger ends.
        asio::steady_timer hold(s_.get_executor(), kLinger);
        if ((dropped += n) > kLingerDrop) {
            co_await hold.async_wait(tuple_awaitable);
            break;
        }
        // Dropped bytes are taken in a few large reads, not one read per small segment the peer sends.
        hold.expires_after(kDropPace);
        co_await hold.async_wait(tuple_awaitable);
    }
    reader_done_ = true;
    wake_writer();
}

// Gathers queued frames and writes them; when nothing is left and the session wants neither to read nor to
// write, or the reader has gone, the connection ends.
void H2Conn::flush() {
    if (writing_ || done()) return;
    out_.clear();
    bool failed = false;
    in_session_ = true;
    while (out_.size() < kWriteGather) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(sess_, &data);
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    in_session_ = false;
    if (failed) {
        finish(false);
        return;
    }
    if (out_.empty()) {
        // Nothing more to send: a buffer grown for a large response is not kept while the connection waits.
        if (out_.capacity() > kReadSize) {
            std::string().swap(out_);
            count_write_buffer();
        }
        if (reader_done_ || (!nghttp2_session_want_read(sess_) && !nghttp2_session_want_write(sess_)))
            finish(true);
        return;
    }
    count_write_buffer();
    // Bytes the socket took may still wait there for the peer: the watch looks whether it takes them.
    watch_stalls();
    // Most responses fit the socket's buffer: written at once, they cost no completion to wait for.
    const std::size_t sent = s_.try_write(asio::buffer(out_));
    if (sent == out_.size()) {
        flush();
        return;
    }
    out_.erase(0, sent);
    writing_ = true;
    write_since_ = Clock::now();
    write_due_ = write_since_ + write_timeout_;
    s_.expires_after(write_timeout_);
    asio::async_write(s_, asio::buffer(out_), [self = shared_from_this()](error_code ec, std::size_t) {
        self->s_.expires_never();
        self->writing_ = false;
        self->unpark();
        self->read_gate_.cancel();
        // A paused write that ran out of time: the peer sent on and read nothing.
        if (ec && std::exchange(self->read_paused_, false) && Clock::now() >= self->write_due_)
            self->cut_for_not_reading();
        if (ec) {
            self->finish(false);
            return;
        }
        self->peer_took_ = true;
        self->read_paused_ = false;
        self->flush();
    });
    // Parked once the write began: over TLS the stream has sealed the records it waits to send by then.
    park();
}

// Lives as long as the connection does: the reader and the watches run beside it.
asio::awaitable<void> H2Conn::writer() {
    flush();
    while (!done()) {
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(tuple_awaitable);
    }
}

// Ends the connection's life: no handler answers any more, waiting body readers give up, and the reader ends,
// at once after a failure, after a short linger otherwise.
void H2Conn::finish(bool graceful) {
    if (done()) return;
    phase_ = Phase::ended;
    unpark();
    wake_.cancel();
    slot_->on_stop = nullptr;
    idle_timer_.cancel();
    stall_timer_.cancel();
    read_gate_.cancel();
    for (auto& [id, st] : streams_) {
        st->wake();
        if (st->cancel) st->cancel->emit(asio::cancellation_type::terminal);
    }
    if (reader_done_) return;
    if (graceful) s_.expires_after(kLinger);
    else s_.close();
}

// GOAWAY names the last stream taken; those finish, later ones are refused, then the connection ends.
void H2Conn::begin_stop() {
    if (phase_ != Phase::serving) return;
    phase_ = Phase::stopping;
    nghttp2_submit_goaway(sess_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(sess_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    wake_writer();
}

asio::awaitable<void> H2Conn::run(std::string preread) {
    // Handlers spawned by the reader hold the connection; it outlives this task when they run on.
    auto read = reader(std::move(preread));
    co_await (std::move(read) && writer() && idle_watch() && stall_watch());
    // Nothing of the connection is kept for handlers that still run: they find it done.
    streams_.clear();
    starting_.clear();
    cancelling_.clear();
    std::string().swap(out_);
    count_write_buffer();
}

}  // namespace h2

namespace {
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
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
    // The listener always hands its limits on; a slot made without them gets the default set.
    if (!slot->limits) slot->limits = std::make_shared<SharedLimits>(TransportLimits{});
    auto conn = std::make_shared<h2::H2Conn>(std::move(s), handler, slot);
    if (conn->broken()) {
        conn->stream().close();
        co_return;
    }
    slot->stream = &conn->stream();
    slot->idle = false;  // an HTTP/2 connection is ended with GOAWAY, never cut while idle
    slot->on_stop = [weak = std::weak_ptr<h2::H2Conn>(conn)] {
        if (auto c = weak.lock()) c->begin_stop();
    };
    if (slot->stopping) conn->begin_stop();

    co_await conn->run(std::move(preread));

    slot->on_stop = nullptr;
    slot->stream = nullptr;
    conn->stream().expires_never();
    conn->stream().close();
}

}  // namespace bm::net
