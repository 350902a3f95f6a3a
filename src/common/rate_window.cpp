/*
 * Fixed-window counters over plain integers. count_in_window counts every request, refused ones
 * included, while take_below_limit counts only the requests it lets through; both restart the
 * window through window_over.
 */
#include "common/rate_window.hpp"

namespace bm {

bool window_over(const RateWindow& window, std::uint64_t now, std::uint64_t length) {
    // The first test keeps now - start from wrapping when the start lies ahead of now.
    return now >= window.start && now - window.start >= length;
}

bool count_in_window(RateWindow& window, std::uint64_t now, std::uint64_t length, std::uint32_t limit) {
    if (!window_over(window, now, length)) {
        if (window.count != UINT32_MAX) ++window.count;
    } else {
        window.start = now;
        window.count = 1;
    }
    return window.count <= limit;
}

bool take_below_limit(RateWindow& window, std::uint64_t now, std::uint64_t length, std::uint32_t limit) {
    if (window_over(window, now, length)) window = RateWindow{now, 0};
    if (window.count >= limit) return false;
    ++window.count;
    return true;
}

}  // namespace bm
