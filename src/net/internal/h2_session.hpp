#pragma once
// The HTTP/2 connection, shared by its four units: h2_connection.cpp (bytes in and out, the connection's life),
// h2_callbacks.cpp (what nghttp2 reports while it reads and writes), h2_requests.cpp (handlers, bodies,
// responses) and h2_watches.cpp (the idle time, stalled responses, peers that take nothing). nghttp2 does the
// framing, HPACK, stream states and flow-control accounting; these units move bytes, turn streams into
// protocol-neutral requests and keep the limits.
//
// Everything runs on the connection's strand: the reader, the writer, the watches, every request handler of the
// connection and the graceful-stop hook. nghttp2 is never touched from anywhere else.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include "net/internal/h2_frames.hpp"
#include "net/internal/transport.hpp"

namespace bm::net::h2 {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Session tokens of up to 12000 bytes travel in headers; the same limit as HTTP/1.1's header block.
inline constexpr std::size_t kHeaderListLimit = 64 * 1024;
// What a client may send on one stream before the handler reads it: the memory one stream can pin before its
// body has been reserved in the server-wide budget. The connection window is returned as data arrives, so a
// stream that is never read cannot stall the others.
inline constexpr std::int32_t kStreamWindow = 64 * 1024;
// Once a body is reserved, its stream's window opens up to this, as the budget allows.
inline constexpr std::int32_t kReservedStreamWindow = 1024 * 1024;
// Streams that may be sending a body at the same time; more are refused (REFUSED_STREAM, safe to retry).
inline constexpr std::size_t kMaxBodyStreams = 4;
inline constexpr std::int32_t kConnectionWindow = 1024 * 1024;
// Body bytes a client may still send, to be dropped, once its stream has been answered.
inline constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;
inline constexpr auto kBodyTimeout = 120s;  // a whole body of the largest accepted size
inline constexpr auto kWriteTimeout = 30s;  // one write to a peer that stopped reading
// The same write once frames pile up behind it and the connection reads nothing more until the peer reads: a peer
// that sends on and reads nothing for that long (TransportLimits::h2_paused_write_timeout) is not coming back. A
// peer that takes none of the bytes owed to it for that long is cut too, whichever layer holds them.
inline constexpr auto kLinger = 1s;         // after the last frame, for the peer to close first
inline constexpr std::size_t kLingerDrop = 256 * 1024;  // read and dropped meanwhile, at most
inline constexpr auto kDropPace = 50ms;                  // between two reads of bytes that are dropped
inline constexpr std::size_t kReadSize = 16 * 1024;
inline constexpr std::size_t kWriteGather = 64 * 1024;  // queued frames gathered into one write, at most
// Streams reset for the peer's doing, by the peer (RST_STREAM) or by the server (a malformed request, a window
// overflow, a refused stream, a stalled response): a burst, then so many a second. Past it the connection is
// closed (GOAWAY ENHANCE_YOUR_CALM): each reset stream cost a request head and often a handler start.
inline constexpr double kResetBurst = 100;
inline constexpr double kResetsPerSecond = 10;
// Frames that carry nothing: DATA without payload or END_STREAM, DATA on streams already closed, and stream
// WINDOW_UPDATEs of less than the smallest file piece while that stream's piece waits for room.
inline constexpr double kIdleFrameBurst = 1000;
inline constexpr double kIdleFramesPerSecond = 100;
// Frames the session has queued (control frames and response heads; DATA is not queued) while a write waits for
// the peer: past the first bound nothing more is read until the peer reads; past the second, which only frames
// made without reading can reach, the connection is closed (GOAWAY ENHANCE_YOUR_CALM).
inline constexpr std::size_t kPauseFrames = 64;
inline constexpr std::size_t kCalmFrames = 1024;
// The bound before the pause, once a write waits, for a connection whose peer has not yet taken a write it had to
// wait for, for every
// connection of a peer cut for not reading a short while ago, and for the connections of a peer above its fair
// share once the ledger reaches its pause step: each frame it sends before the pause may start a handler whose
// answer it will not read.
inline constexpr std::size_t kSmallPauseFrames = 8;
// The paused write's time for a peer above its fair share at the ledger's pause step: its connections are cut
// first. (A peer cut before keeps the usual time: cutting it sooner would only make it reconnect sooner.)
inline constexpr auto kShortPausedWriteTimeout = 2s;
// A file response waits until the windows allow a piece of this size (or the rest of the file, or what the peer's
// own window setting can ever allow) rather than reading the file for every few bytes of window.
inline constexpr std::size_t kFilePiece = 16 * 1024;
inline constexpr std::size_t kSmallestFilePiece = 1024;
// Header lists over the limit a connection may send; the next one closes it.
inline constexpr int kHeaderListStrikes = 1;

// A stream's life, as far as the server's side of it goes.
enum class StreamState : std::uint8_t {
    head,            // its header block is arriving
    oversized_head,  // its header list passed the limit: not looked at further; answered 431
    reading,         // head complete: body bytes are kept for the handler
    dropping,        // body bytes are dropped as they come (answered already, or refused over the limit)
    busy,            // its body did not fit the budget: dropped; answered 503, then reset if still sending
    reset,           // the server reset it; nghttp2 closes it once the RST_STREAM is out
    closed,          // nghttp2 closed it (finished or reset)
};

struct H2Stream {
    H2Stream(std::int32_t stream_id, std::shared_ptr<SharedLimits> l) : id(stream_id), limits(std::move(l)) {}
    ~H2Stream() {
        if (held) limits->responses.give(held);
    }
    H2Stream(const H2Stream&) = delete;
    H2Stream& operator=(const H2Stream&) = delete;

    // Wakes a body reader waiting for data. The timer is made only for a reader that waits: most requests
    // have no body, and a timer costs a service look-up under a lock.
    void wake() {
        if (wake_timer) wake_timer->cancel();
    }
    asio::steady_timer& timer(const asio::any_io_executor& ex) {
        if (!wake_timer) wake_timer.emplace(ex);
        return *wake_timer;
    }
    bool gone() const { return state == StreamState::closed || state == StreamState::reset; }

    std::int32_t id;
    StreamState state = StreamState::head;
    bool remote_closed = false;  // END_STREAM received: nothing more comes from the peer on it
    bool responded = false;      // its response has been submitted
    HttpRequest req;
    std::string authority;
    std::size_t header_bytes = 0;

    std::string pending;          // received, not yet taken by the handler
    BodyReservation reservation;  // the body's share of the budget, until the stream ends
    std::size_t drained = 0;      // body bytes dropped after the response
    std::optional<asio::steady_timer> wake_timer;

    std::string out;  // response body being sent
    std::size_t off = 0;
    std::shared_ptr<const FileBody> file;  // or a file, read piece by piece as the peer's windows allow
    std::uint64_t file_off = 0;
    std::size_t unsent = 0;  // response body bytes not yet handed to nghttp2 (counted per connection)
    std::size_t held = 0;    // bytes of `out` counted in the server-wide response budget
    std::shared_ptr<SharedLimits> limits;
    std::optional<Clock::time_point> stalled_since;   // the response could not send from then on
    std::optional<Clock::time_point> deferred_since;  // a file piece waits for the windows to allow it
    // Stops the handler at its next wait once the stream is gone; set while the handler runs.
    std::shared_ptr<asio::cancellation_signal> cancel;
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
public:
    // The connection's life: it serves, or it has announced its stop (GOAWAY, the streams taken finish), or the
    // peer broke the protocol (nothing more is decoded); then it has ended (no handler answers any more).
    enum class Phase : std::uint8_t { serving, stopping, failed, ended };

    H2Conn(AnyStream st, HttpHandler h, std::shared_ptr<ConnectionSlot> sl);
    ~H2Conn();
    H2Conn(const H2Conn&) = delete;
    H2Conn& operator=(const H2Conn&) = delete;

    bool broken() const { return sess_ == nullptr; }
    AnyStream& stream() { return s_; }
    asio::awaitable<void> run(std::string preread);
    void begin_stop();

    // ---- what nghttp2 reports (h2_callbacks.cpp) ----
    void begin_headers(std::int32_t id);
    int header(std::int32_t id, std::string_view name, std::string_view value);
    void data(std::int32_t id, std::string_view bytes);
    void frame_received(const nghttp2_frame& f);
    void frame_sent(const nghttp2_frame& f);
    void stream_closed(std::int32_t id);
    ssize_t read_body(H2Stream& st, std::uint8_t* buf, std::size_t len, std::uint32_t* flags);

    // ---- for request bodies (h2_requests.cpp) ----
    const SharedLimits& limits() const { return *limits_; }
    const std::shared_ptr<SharedLimits>& shared_limits() const { return limits_; }
    const asio::ip::address& peer() const { return slot_->peer; }
    bool done() const { return phase_ == Phase::ended; }
    asio::any_io_executor executor() { return s_.get_executor(); }
    // The body's window opens to `window` bytes.
    void open_window(H2Stream& st, std::int32_t window);
    // `n` bytes of the body were taken: the peer may send as many again.
    void consume(H2Stream& st, std::size_t n);
    // Unread body bytes return their window, so a stream that nobody reads does not hold the peer up.
    void drop_pending(H2Stream& st);

private:
    std::shared_ptr<H2Stream> find(std::int32_t id) const;
    // Sends what nghttp2 has queued; inside nghttp2's own callbacks only notes the wish (the caller of
    // mem_recv flushes afterwards).
    void wake_writer();
    void flush();
    void finish(bool graceful);
    // The one way the server resets a stream: refused (safe to retry), or for the peer's error or stall.
    void reset_stream(H2Stream& st, std::uint32_t code);
    void refuse_stream(H2Stream& st) { reset_stream(st, NGHTTP2_REFUSED_STREAM); }
    // Ends the connection for a peer that costs too much: GOAWAY with `code`, and no long wait for it to read.
    void cut(std::uint32_t code);
    bool refuses_new_stream() const;
    std::size_t body_streams() const;
    void count_reset();
    void look_at(const FrameScanner::Head& h);
    std::size_t queued() const { return nghttp2_session_get_outbound_queue_size(sess_); }
    bool receiving() const;
    // Takes frames from `in` until it is used up, the queue passes its bound or the session reads no more.
    void feed(std::string_view& in);
    void resume_deferred(std::int32_t id);
    // A write waits for the peer: the connection enters the parked budget, which may cut it (or another) at once.
    // It leaves when the write goes out or the connection ends.
    void park();
    void unpark();
    // The reader waits for the peer to read: the write's deadline shortens.
    void pause_reading();
    void evicted(std::uint64_t park_seq);
    // The ledger remembers the peer for a while: its new connections get the small allowance.
    void cut_for_not_reading();
    // What the connection holds for its peer: the write's buffer, response bodies in memory not yet sent and the
    // frames queued.
    std::size_t held_for_peer() const;
    // The paused write's time: the short one for a peer the ledger cuts first.
    Clock::duration paused_limit() const;
    // Whether the connection was cut (GOAWAY, then only the linger).
    bool cut_off() const { return write_timeout_ == kLinger; }
    std::size_t pause_frames() const { return peer_took_ && !small_allowance_ ? kPauseFrames : kSmallPauseFrames; }

    asio::awaitable<void> reader(std::string preread);
    asio::awaitable<void> writer();
    asio::awaitable<void> idle_watch();
    asio::awaitable<void> stall_watch();
    void watch_stalls();
    std::chrono::milliseconds stall_period() const;
    // Resets the responses whose windows stayed shut for the stall time; whether any response body is owed.
    bool reset_stalled(Clock::time_point now);
    // Cuts a peer that took none of what it is owed for the paused write's time; while it is owed anything, the
    // time by which it must take some (h2_watches.cpp).
    std::optional<Clock::time_point> watch_uptake(Clock::time_point now);
    void count_write_buffer();  // keeps the process-wide count of write buffers in step

    // h2_requests.cpp
    void start(const std::shared_ptr<H2Stream>& st);
    void start_and_cancel();
    static asio::awaitable<void> run_stream(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Stream> st);
    void respond(H2Stream& st, HttpResponse res, bool head_only);
    // Tells the slot the connection is idle once the last handler returned and the last response went out.
    void note_quiet();

    AnyStream s_;
    HttpHandler handler_;
    std::shared_ptr<ConnectionSlot> slot_;
    std::shared_ptr<SharedLimits> limits_;
    nghttp2_session* sess_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    asio::steady_timer wake_;
    asio::steady_timer idle_timer_;
    asio::steady_timer stall_timer_;
    asio::steady_timer read_gate_;  // the reader waits on it while the peer does not read
    // Requests, data and responses move it; PING, SETTINGS, WINDOW_UPDATE and empty DATA frames do not.
    Clock::time_point last_activity_ = Clock::now();
    bool had_request_ = false;  // until then, the first-head deadline holds
    std::size_t running_ = 0;   // handlers not yet returned, their streams reset or not
    std::size_t responding_ = 0;  // open streams whose response is not all sent
    bool served_ = false;         // a handler ran since the connection was last quiet
    std::vector<std::shared_ptr<H2Stream>> starting_;  // request heads complete in this read; started after it
    std::vector<std::shared_ptr<asio::cancellation_signal>> cancelling_;  // handlers of streams reset in this read
    std::size_t unsent_ = 0;  // response body bytes of open streams not yet sent
    Allowance resets_{kResetBurst, kResetsPerSecond};
    Allowance idle_frames_{kIdleFrameBurst, kIdleFramesPerSecond};
    FrameScanner scanner_;
    int header_strikes_ = 0;
    Phase phase_ = Phase::serving;
    bool reader_done_ = false;
    bool in_session_ = false;  // inside mem_recv / mem_send: nghttp2 must not be re-entered
    bool writing_ = false;     // a write is in flight; its completion flushes again
    std::string out_;          // the bytes of that write
    Clock::duration write_timeout_ = kWriteTimeout;
    Clock::time_point write_since_;  // when that write began
    Clock::time_point write_due_;    // and by when it must be done
    ParkedWrites::Ticket parked_;    // in the parked budget while set
    bool peer_took_ = false;         // a write that had to wait for the peer went out
    bool small_allowance_ = false;   // the ledger's word on this peer, as of the last parking
    bool cut_first_ = false;         // likewise
    bool read_paused_ = false;       // the reader waits for the current write
    std::uint64_t park_seq_ = 0;     // which parking an eviction from the budget was meant for
    std::size_t counted_buffer_ = 0;  // the write buffer's size as last counted process-wide
    Clock::time_point took_at_;       // the peer last took bytes owed to it (or was owed nothing)
    std::uint64_t took_mark_ = 0;     // the socket's acknowledged bytes then
};

// The session with the server's callbacks (h2_callbacks.cpp); null when nghttp2 cannot make one.
nghttp2_session* new_server_session(H2Conn* conn);
// What a response body's data provider reads with (h2_callbacks.cpp).
nghttp2_data_source_read_callback body_reader();
// The body of one request, read as the handler asks for it (h2_requests.cpp).
std::shared_ptr<BodySource> make_body(std::weak_ptr<H2Conn> conn, std::weak_ptr<H2Stream> st);

// The bytes HTTP/2 connections keep in their write buffers, process-wide.
std::size_t write_buffers_ForTest();

// Whether a header may not appear in an HTTP/2 message.
bool is_connection_specific(std::string_view name);

}  // namespace bm::net::h2
