#pragma once
// Two small pieces of the HTTP/2 connection that need no session: the frame boundaries of what a peer sends, seen
// before nghttp2 takes the bytes (it says nothing about frames it ignores), and the allowance (a token bucket) that bounds
// how often a peer may cost the server work for nothing.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "net/shares/token_bucket.hpp"

namespace bm::net::h2 {

// Events a peer may cause: a burst, then so many a second.
using Allowance = TokenBucket;

// Splits what the peer sends into pieces of at most one frame each, so a frame's header can be looked at before
// the session takes it. The client's connection preface comes first and is passed on as it is.
class FrameScanner {
public:
    static constexpr std::size_t kPreface = 24;
    static constexpr std::size_t kHeadSize = 9;
    static constexpr std::uint8_t kData = 0;
    static constexpr std::uint8_t kEndStream = 0x1;

    struct Head {
        std::uint32_t length = 0;
        std::uint8_t type = 0;
        std::uint8_t flags = 0;
        std::int32_t stream = 0;
    };

    // The length of the next piece of `in` (non-empty) to hand on; `head` is set when the piece completes a
    // frame's header (the piece then also holds as much of that frame's payload as `in` has).
    std::size_t next(std::string_view in, std::optional<Head>& head) {
        head.reset();
        if (preface_left_ > 0) {
            const std::size_t n = std::min(in.size(), preface_left_);
            preface_left_ -= n;
            return n;
        }
        if (payload_left_ > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), payload_left_));
            payload_left_ -= n;
            return n;
        }
        const std::size_t k = std::min(in.size(), kHeadSize - have_);
        std::copy_n(in.data(), k, partial_.data() + have_);
        have_ += k;
        if (have_ < kHeadSize) return k;
        have_ = 0;
        Head h;
        h.length = std::uint32_t{partial_[0]} << 16 | std::uint32_t{partial_[1]} << 8 | partial_[2];
        h.type = partial_[3];
        h.flags = partial_[4];
        h.stream = static_cast<std::int32_t>((std::uint32_t{partial_[5]} << 24 | std::uint32_t{partial_[6]} << 16 |
                                              std::uint32_t{partial_[7]} << 8 | partial_[8]) &
                                             0x7FFFFFFFu);
        head = h;
        const std::size_t m = std::min<std::size_t>(in.size() - k, h.length);
        payload_left_ = h.length - m;
        return k + m;
    }

private:
    std::size_t preface_left_ = kPreface;
    std::uint64_t payload_left_ = 0;
    std::array<unsigned char, kHeadSize> partial_{};
    std::size_t have_ = 0;
};

}  // namespace bm::net::h2
