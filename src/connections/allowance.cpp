#include "connections/allowance.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace bm {

double TokenBucket::credit_at(TimePoint now) const {
    // An instant before the last refill (cannot happen with one monotonic clock) refills nothing.
    const double elapsed = now > refilled_ ? std::chrono::duration<double>(now - refilled_).count() : 0.0;
    return std::min(rate_.burst, credit_ + elapsed * rate_.per_second);
}

void TokenBucket::spend(double amount, TimePoint now) {
    credit_ = credit_at(now) - amount;
    refilled_ = std::max(refilled_, now);
}

TokenBucket::Duration TokenBucket::debt_time(TimePoint now) const {
    const double credit = credit_at(now);
    if (credit >= 0) return Duration::zero();
    if (rate_.per_second <= 0) return Duration::max();
    return std::chrono::ceil<Duration>(std::chrono::duration<double>(-credit / rate_.per_second));
}

SocketAllowances::Duration SocketAllowances::charge(std::string_view member, std::size_t bytes, TimePoint now) {
    auto it = buckets_.find(std::string(member));
    if (it == buckets_.end()) {
        if (buckets_.size() >= kSweepAt) std::erase_if(buckets_, [&](const auto& item) { return item.second.full(now); });
        it = buckets_.emplace(std::string(member), TokenBucket(rate_, now)).first;
    }
    it->second.spend(static_cast<double>(bytes), now);
    return it->second.debt_time(now);
}

SocketAllowances::Duration SocketAllowances::pause(std::string_view member, TimePoint now) const {
    auto it = buckets_.find(std::string(member));
    return it == buckets_.end() ? Duration::zero() : it->second.debt_time(now);
}

}  // namespace bm
