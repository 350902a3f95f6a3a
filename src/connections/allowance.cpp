/*
 * Keeps one net::TokenBucket per member, made on the first charge with the rate_ current at that
 * moment, and reports each member's wait from that bucket's debt_time.
 */
#include "connections/allowance.hpp"

#include <algorithm>
#include <iterator>

namespace bm {

SocketAllowances::Duration SocketAllowances::charge(std::string_view member, std::size_t bytes, TimePoint now) {
    auto it = buckets_.find(std::string(member));
    if (it == buckets_.end()) {
        // Only adding a member triggers the sweep of full buckets; when none is full, the table
        // grows past kSweepAt.
        if (buckets_.size() >= kSweepAt) std::erase_if(buckets_, [&](const auto& item) { return item.second.full(now); });
        it = buckets_.emplace(std::string(member), net::TokenBucket(rate_.burst, rate_.per_second, now)).first;
    }
    it->second.spend(now, static_cast<double>(bytes));
    return it->second.debt_time(now);
}

SocketAllowances::Duration SocketAllowances::pause(std::string_view member, TimePoint now) const {
    auto it = buckets_.find(std::string(member));
    // An unknown member waits zero, and pause never creates a bucket.
    return it == buckets_.end() ? Duration::zero() : it->second.debt_time(now);
}

}  // namespace bm
