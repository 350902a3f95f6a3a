#pragma once
// The one token bucket: of the transport, and of what a member's sockets read.
#include <algorithm>
#include <chrono>

namespace bm::net {

// Events a peer may cause: a burst, then so many a second (new connections per peer, frames and resets per
// HTTP/2 connection, bytes a member's sockets read). Spending may take it below zero: the debt is what the
// spender waits off before spending again.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;
    TokenBucket(double burst, double per_second, Clock::time_point now = Clock::now())
        : burst_(burst), rate_(per_second), credit_(burst), refilled_(now) {}

    // One event (or `n` units of something counted, bytes say); false once the allowance is spent (and for every
    // event after that until it refills).
    bool spend(Clock::time_point now, double n = 1) {
        refill(now);
        credit_ -= n;
        return credit_ >= 0;
    }
    // One event when the allowance has room for it; a refused one costs nothing.
    bool take(Clock::time_point now, double n = 1) {
        refill(now);
        if (credit_ < n) return false;
        credit_ -= n;
        return true;
    }
    // One event given back (it turned out well), up to the whole burst.
    void give(Clock::time_point now) {
        refill(now);
        credit_ = std::min(burst_, credit_ + 1);
    }
    // Whether the whole burst is there again at `now`.
    bool full(Clock::time_point now) const { return credit_at(now) >= burst_; }
    // How long until the credit is back at zero; zero when it is not in debt.
    Clock::duration debt_time(Clock::time_point now) const { return time_to(now, 0); }
    // How long until the credit is `n`; zero when it is already.
    Clock::duration time_to(Clock::time_point now, double n) const {
        const double credit = credit_at(now);
        if (credit >= n) return Clock::duration::zero();
        if (rate_ <= 0) return Clock::duration::max();
        return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>((n - credit) / rate_));
    }

private:
    // An instant before the last refill (cannot happen with one monotonic clock) refills nothing.
    double credit_at(Clock::time_point now) const {
        const double elapsed = now > refilled_ ? std::chrono::duration<double>(now - refilled_).count() : 0.0;
        return std::min(burst_, credit_ + elapsed * rate_);
    }
    void refill(Clock::time_point now) {
        credit_ = credit_at(now);
        refilled_ = std::max(refilled_, now);
    }

    double burst_;
    double rate_;
    double credit_;
    Clock::time_point refilled_;
};

}  // namespace bm::net
