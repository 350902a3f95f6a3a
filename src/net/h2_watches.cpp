// HTTP/2 connections' watches over their peers: the idle time, responses whose windows stay shut, and peers that
// take nothing they asked for (the parked budget, the paused read, the cut).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/internal/h2_session.hpp"
#include "net/internal/send_progress.hpp"

namespace bm::net::h2 {
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace

void H2Conn::park() {
    if (parked_ || done()) return;
    const std::uint64_t seq = ++park_seq_;
    // The budget may evict from any connection's thread: the cut runs on this connection's own executor.
    auto cut_me = [weak = weak_from_this(), ex = s_.get_executor(), seq] {
        asio::post(ex, [weak, seq] {
            if (auto self = weak.lock()) self->evicted(seq);
        });
    };
    if (slot_->cost) {
        auto costs = limits_->costs.lock();
        small_allowance_ = costs->small_allowance(peer(), Clock::now());
        cut_first_ = costs->cut_first(peer());
    }
    parked_ = limits_->parked.park(peer(), write_since_, held_for_peer(), slot_->cost, std::move(cut_me));
}

void H2Conn::unpark() { parked_.reset(); }

Clock::duration H2Conn::paused_limit() const {
    const Clock::duration full = limits_->paused_write_timeout;
    return cut_first_ ? std::min<Clock::duration>(kShortPausedWriteTimeout, full) : full;
}

void H2Conn::pause_reading() {
    read_paused_ = true;
    const auto due = std::min(write_due_, write_since_ + paused_limit());
    if (due >= write_due_) return;
    write_due_ = due;
    s_.expires_after(time_until(due));
}

void H2Conn::cut_for_not_reading() {
    if (slot_->cost) limits_->costs.lock()->cut_for_not_reading(peer(), Clock::now());
}

void H2Conn::evicted(std::uint64_t seq) {
    // A write that went out meanwhile unparked the connection: the peer reads after all.
    if (!parked_ || seq != park_seq_ || done()) return;
    parked_.reset();
    // What it holds stays charged through the linger: the budget's place is free, the memory is not yet.
    if (slot_->cost) limits_->costs.lock()->charge(slot_->cost, Ledger::Part::buffers, held_for_peer());
    cut_for_not_reading();
    cut(NGHTTP2_ENHANCE_YOUR_CALM);
}

std::size_t H2Conn::held_for_peer() const {
    std::size_t n = out_.capacity() + s_.held() + queued() * kQueuedFrameCost;
    for (const auto& [id, st] : streams_) n += st->out.size() - std::min(st->off, st->out.size());
    return n;
}

asio::awaitable<void> H2Conn::idle_watch() {
    while (!done()) {
        const auto now = Clock::now();
        const auto idle = slot_->idle_time ? slot_->idle_time(slot_->h2_idle_timeout) : slot_->h2_idle_timeout;
        const auto quiet_until = had_request_ ? last_activity_ + idle : slot_->first_head_deadline;
        if (running_ == 0 && now >= quiet_until) {
            nghttp2_session_terminate_session(sess_, NGHTTP2_NO_ERROR);
            wake_writer();
            co_return;
        }
        auto due = running_ == 0 ? quiet_until : now + idle;
        if (due <= now) due = now + idle;
        idle_timer_.expires_at(due);
        co_await idle_timer_.async_wait(tuple_awaitable);
    }
}

// Armed whenever something was sent or a body is owed; it runs while the peer is owed anything.
void H2Conn::watch_stalls() {
    if (stall_timer_.expiry() != Clock::time_point::max()) return;
    took_at_ = Clock::now();
    stall_timer_.expires_after(std::min<Clock::duration>(stall_period(), limits_->paused_write_timeout));
}

std::chrono::milliseconds H2Conn::stall_period() const {
    return std::max(std::chrono::milliseconds(50), limits_->stall_timeout / 4);
}

// A response whose windows stay shut is reset after the stall time: a client cannot keep what it asked for
// waiting in the server for as long as the connection lives.
bool H2Conn::reset_stalled(Clock::time_point now) {
    bool owed = false;
    std::vector<std::int32_t> stalled;
    for (auto& [id, st] : streams_) {
        if (st->unsent == 0) continue;
        owed = true;
        if (nghttp2_session_get_stream_remote_window_size(sess_, id) > 0) {
            st->stalled_since.reset();
            // A file piece kept waiting for more window goes out now, as small as the windows make it.
            if (st->deferred_since) nghttp2_session_resume_data(sess_, id);
            continue;
        }
        if (!st->stalled_since) st->stalled_since = now;
        else if (now - *st->stalled_since >= limits_->stall_timeout) stalled.push_back(id);
    }
    for (std::int32_t id : stalled)
        if (auto st = find(id)) reset_stream(*st, NGHTTP2_CANCEL);
    return owed;
}

// The peer is owed bytes while a write waits for it, while the socket holds bytes it has not acknowledged, or
// while response bodies wait behind a connection window it does not open. The kernel takes what fits its buffers
// whether the peer reads or not, so a write that went out proves nothing; the peer's acknowledgements do. A peer
// owed bytes that takes none of them for the paused write's time is cut, whichever layer holds them. One that
// takes them slowly, or holds an idle connection with nothing owed, keeps it; a response whose stream window
// alone is shut is the stall watch's. When the peer is owed anything, gives the time by which it must take some.
std::optional<Clock::time_point> H2Conn::watch_uptake(Clock::time_point now) {
    if (cut_off()) return std::nullopt;
    const std::optional<SendProgress> sent = send_progress(s_.descriptor());
    if (sent) {
        // Where the kernel does not report acknowledgements, a change of what waits in the socket stands for one.
        const std::uint64_t mark = sent->acked ? *sent->acked : sent->queued;
        if (mark != took_mark_) took_at_ = now;
        took_mark_ = mark;
    }
    const bool owed = writing_ || (sent && sent->queued > 0) ||
                      (unsent_ > 0 && nghttp2_session_get_remote_window_size(sess_) <= 0);
    if (!owed) {
        took_at_ = now;
        return std::nullopt;
    }
    // The ledger is asked only about a peer that has taken nothing for a while.
    if (slot_->cost && now - took_at_ >= std::min<Clock::duration>(kShortPausedWriteTimeout, paused_limit()))
        cut_first_ = limits_->costs.lock()->cut_first(peer());
    if (now - took_at_ < paused_limit()) return took_at_ + paused_limit();
    cut_for_not_reading();
    cut(NGHTTP2_ENHANCE_YOUR_CALM);
    return std::nullopt;
}

asio::awaitable<void> H2Conn::stall_watch() {
    while (!done()) {
        co_await stall_timer_.async_wait(tuple_awaitable);
        if (done()) break;
        if (stall_timer_.expiry() > Clock::now()) continue;  // re-armed meanwhile
        const auto now = Clock::now();
        const bool bodies_owed = reset_stalled(now);
        const std::optional<Clock::time_point> take_by = watch_uptake(now);
        wake_writer();
        auto next = bodies_owed || take_by ? now + stall_period() : Clock::time_point::max();
        if (take_by) next = std::min(next, *take_by);
        stall_timer_.expires_at(next);
    }
}

}  // namespace bm::net::h2
