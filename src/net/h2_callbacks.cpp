// What nghttp2 reports while it reads the peer's frames and writes the server's: streams opening, header fields,
// body data, frames received and sent, streams closing, and the pieces of response bodies it asks for. All of it
// runs inside mem_recv / mem_send, on the connection's strand.
#include <cstring>

#include "net/internal/h2_session.hpp"

namespace bm::net::h2 {
namespace {

H2Conn& self(void* ud) { return *static_cast<H2Conn*>(ud); }

bool is_request_head(const nghttp2_frame* f) {
    return f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST;
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    if (is_request_head(f)) self(ud).begin_headers(f->hd.stream_id);
    return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t nl,
              const std::uint8_t* value, std::size_t vl, std::uint8_t, void* ud) {
    // Trailers are accepted and ignored.
    if (!is_request_head(f)) return 0;
    return self(ud).header(f->hd.stream_id, {reinterpret_cast<const char*>(name), nl},
                           {reinterpret_cast<const char*>(value), vl});
}

int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d, std::size_t len, void* ud) {
    self(ud).data(id, {reinterpret_cast<const char*>(d), len});
    return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    self(ud).frame_received(*f);
    return 0;
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    self(ud).frame_sent(*f);
    return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
    self(ud).stream_closed(id);
    return 0;
}

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                  nghttp2_data_source* src, void* ud) {
    return self(ud).read_body(*static_cast<H2Stream*>(src->ptr), buf, len, flags);
}

}  // namespace

nghttp2_session* new_server_session(H2Conn* conn) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_option* opt = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0 || nghttp2_option_new(&opt) != 0) {
        if (cb) nghttp2_session_callbacks_del(cb);
        return nullptr;
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, on_frame_send);
    // Window updates follow what the handlers actually take, so an unread body stays within its window.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session* sess = nullptr;
    const int rv = nghttp2_session_server_new2(&sess, cb, conn, opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_option_del(opt);
    return rv == 0 ? sess : nullptr;
}

nghttp2_data_source_read_callback body_reader() { return read_body; }

bool is_connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade" || name == "te" || name == "content-length";
}

void H2Conn::begin_headers(std::int32_t id) {
    auto st = std::make_shared<H2Stream>(id, limits_);
    st->req.h2 = true;
    st->req.body = make_body(weak_from_this(), st);
    streams_[id] = std::move(st);
}

int H2Conn::header(std::int32_t id, std::string_view n, std::string_view v) {
    auto st = find(id);
    if (!st || st->state != StreamState::head) return 0;
    // Counted as HPACK counts a header list: name, value and 32 bytes per field.
    st->header_bytes += n.size() + v.size() + 32;
    if (st->header_bytes > kHeaderListLimit) {
        // Nothing more of this list is looked at: the stream is reset and the rest of the block only keeps the
        // decoder's table in step (a list of references to one large table entry costs far more to decode than
        // to send). A connection that does it again is closed.
        st->state = StreamState::oversized_head;
        st->req.headers.clear();
        st->req.headers.shrink_to_fit();
        if (++header_strikes_ > kHeaderListStrikes) {
            nghttp2_session_terminate_session(sess_, NGHTTP2_ENHANCE_YOUR_CALM);
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    // nghttp2 has already refused upper-case names, bad characters and misplaced pseudo-headers.
    if (n == ":method") st->req.method = v;
    else if (n == ":path") st->req.target = v;
    else if (n == ":authority") st->authority = v;
    else if (!n.empty() && n[0] != ':') st->req.headers.emplace_back(std::string(n), std::string(v));
    return 0;
}

void H2Conn::data(std::int32_t id, std::string_view bytes) {
    // The connection window comes back at once; each stream's own window bounds what it can hold.
    nghttp2_session_consume_connection(sess_, bytes.size());
    auto st = find(id);
    if (st && st->state == StreamState::reading) {
        st->pending.append(bytes);
        st->wake();
        return;
    }
    nghttp2_session_consume_stream(sess_, id, bytes.size());
    // A client still sending after its answer is left to finish a body of a sensible size (some clients treat
    // an early reset as a failure of the whole exchange); beyond that it is asked to stop.
    if (st && st->responded && st->state == StreamState::dropping && (st->drained += bytes.size()) > kDrainLimit)
        reset_stream(*st, NGHTTP2_NO_ERROR);
}

void H2Conn::frame_received(const nghttp2_frame& f) {
    const bool end_stream = (f.hd.type == NGHTTP2_HEADERS || f.hd.type == NGHTTP2_DATA) &&
                            (f.hd.flags & NGHTTP2_FLAG_END_STREAM);
    switch (f.hd.type) {
    case NGHTTP2_RST_STREAM:
        count_reset();
        return;
    case NGHTTP2_WINDOW_UPDATE:
        // A stream window opened a few bytes at a time while its file piece waits for room moves nothing and
        // costs a frame each time: counted with the frames that carry nothing.
        if (f.hd.stream_id != 0 && f.window_update.window_size_increment < static_cast<std::int32_t>(kSmallestFilePiece)) {
            auto st = find(f.hd.stream_id);
            if (st && st->deferred_since && !idle_frames_.spend(Clock::now())) {
                cut(NGHTTP2_ENHANCE_YOUR_CALM);
                return;
            }
        }
        resume_deferred(f.hd.stream_id);
        return;
    case NGHTTP2_DATA:
        // An empty frame that ends nothing is no sign of life.
        if (f.hd.length > 0 || end_stream) last_activity_ = Clock::now();
        break;
    case NGHTTP2_HEADERS:
        last_activity_ = Clock::now();
        break;
    default:
        return;
    }
    auto st = find(f.hd.stream_id);
    if (!st) return;
    if (end_stream) {
        st->remote_closed = true;
        st->wake();
    }
    if (f.hd.type != NGHTTP2_HEADERS || f.headers.cat != NGHTTP2_HCAT_REQUEST) return;
    had_request_ = true;
    // Too many handlers running (reset streams' included), too much unsent, the server's response budget spent,
    // or too many bodies arriving at once: refused, safe to retry once the client has read.
    if (refuses_new_stream() || (!end_stream && body_streams() > kMaxBodyStreams)) {
        refuse_stream(*st);
        return;
    }
    if (st->state == StreamState::head) st->state = StreamState::reading;
    // Started once the read is through: a stream reset in the same read never costs a handler.
    starting_.push_back(st);
}

void H2Conn::frame_sent(const nghttp2_frame& f) {
    if (f.hd.type == NGHTTP2_RST_STREAM) {
        // Every stream the server resets for the peer's doing counts, not only those the peer resets itself.
        if (f.rst_stream.error_code != NGHTTP2_NO_ERROR) count_reset();
        return;
    }
    if (f.hd.type != NGHTTP2_HEADERS && f.hd.type != NGHTTP2_DATA) return;
    last_activity_ = Clock::now();
    // A body refused for the budget is not waited for: once the answer is out, the client is told to stop
    // sending it (not before, as the reset would overtake the answer's data).
    if (f.hd.flags & NGHTTP2_FLAG_END_STREAM) {
        auto st = find(f.hd.stream_id);
        if (st && st->state == StreamState::busy && !st->remote_closed) reset_stream(*st, NGHTTP2_NO_ERROR);
    }
}

void H2Conn::stream_closed(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    H2Stream& st = *it->second;
    st.state = StreamState::closed;
    st.pending.clear();
    st.pending.shrink_to_fit();
    st.wake();
    st.reservation.release();
    // What was not sent is no longer owed; a handler still running stops at its next wait.
    unsent_ -= st.unsent;
    st.unsent = 0;
    st.file.reset();
    if (st.held) {
        st.limits->responses.give(st.held);
        st.held = 0;
    }
    st.out.clear();
    st.out.shrink_to_fit();
    if (st.cancel) cancelling_.push_back(std::move(st.cancel));
    if (st.responded) --responding_;
    streams_.erase(it);
    note_quiet();
}

ssize_t H2Conn::read_body(H2Stream& st, std::uint8_t* buf, std::size_t len, std::uint32_t* flags) {
    std::size_t n = 0;
    if (st.file) {
        // Read from the file only now that the peer's windows let a sensible piece go out: a window opened a
        // few bytes at a time would otherwise cost a file read per few bytes. A stream kept waiting longer than
        // the stall watch's period is sent what the windows allow, so an unusual client is slowed, never stuck.
        const std::uint64_t rest = st.file->size() - st.file_off;
        const auto now = Clock::now();
        const std::size_t window_setting =
            nghttp2_session_get_remote_settings(sess_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(
            rest, std::min(kFilePiece, std::max(kSmallestFilePiece, window_setting / 2))));
        if (len < piece && !(st.deferred_since && now - *st.deferred_since >= stall_period())) {
            if (!st.deferred_since) st.deferred_since = now;
            return NGHTTP2_ERR_DEFERRED;
        }
        st.deferred_since.reset();
        n = static_cast<std::size_t>(std::min<std::uint64_t>(len, rest));
        if (!st.file->read(st.file_off, reinterpret_cast<char*>(buf), n)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        st.file_off += n;
        if (st.file_off == st.file->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
        n = std::min(len, st.out.size() - st.off);
        std::memcpy(buf, st.out.data() + st.off, n);
        st.off += n;
        if (st.off == st.out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    const std::size_t counted = std::min(n, st.unsent);
    st.unsent -= counted;
    unsent_ -= counted;
    st.stalled_since.reset();
    return static_cast<ssize_t>(n);
}

}  // namespace bm::net::h2
