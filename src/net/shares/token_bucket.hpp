#pragma once
// The one token bucket of the transport.
#include <algorithm>
#include <chrono>

namespace bm::net {

// Events a peer may cause: a burst, then so many a second (new connections per peer, frames and resets per
// HTTP/2 connection).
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
    bool full(Clock::time_point now) const {
        return credit_ + std::chrono::duration<double>(now - refilled_).count() * rate_ >= burst_;
    }

private:
    void refill(Clock::time_point now) {
        credit_ = std::min(burst_, credit_ + std::chrono::duration<double>(now - refilled_).count() * rate_);
        refilled_ = now;
    }

    double burst_;
    double rate_;
    double credit_;
    Clock::time_point refilled_;
};

}  // namespace bm::net
