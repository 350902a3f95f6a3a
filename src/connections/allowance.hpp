#pragma once
// What a member's sockets may bring in, counted across all of that member's sockets: a burst, then so many bytes
// a second. Past it the member's readers stop reading until the debt is paid off, so the kernel's buffers fill and
// TCP slows the client down; nothing is closed. Pure state and rules: the caller supplies the monotonic instant and
// the mutual exclusion.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/shares/token_bucket.hpp"

namespace bm {

// A burst, then so many a second.
struct ByteRate {
    double burst = 0;
    double per_second = 0;
};

inline constexpr ByteRate kSocketAllowance{4.0 * 1024 * 1024, 1024.0 * 1024};

// One bucket per member with sockets, or whose bucket is still refilling after they went: reconnecting does not
// bring back the burst. Buckets refilled whole are forgotten once the table holds more than `kSweepAt` members.
class SocketAllowances {
public:
    using TimePoint = net::TokenBucket::Clock::time_point;
    using Duration = net::TokenBucket::Clock::duration;
    static constexpr std::size_t kSweepAt = 1024;

    explicit SocketAllowances(ByteRate rate = kSocketAllowance) : rate_(rate) {}

    // `bytes` one of the member's sockets read; how long the member's readers wait before reading on.
    Duration charge(std::string_view member, std::size_t bytes, TimePoint now);
    // How long the member's readers wait before reading on (zero: they read).
    Duration pause(std::string_view member, TimePoint now) const;
    std::size_t members() const { return buckets_.size(); }
    // The rate applies to the buckets made from now on.
    void set_rate(ByteRate rate) { rate_ = rate; }

private:
    ByteRate rate_;
    std::unordered_map<std::string, net::TokenBucket> buckets_;
};

}  // namespace bm
