#include "common/rate_window.hpp"

#include <limits>

namespace bm {

namespace {
void count_one(RateWindow& window) {
    if (window.count < std::numeric_limits<std::uint32_t>::max()) ++window.count;
}
}  // namespace

bool window_over(const RateWindow& window, std::uint64_t now, std::uint64_t length) {
    return now > window.start && now - window.start >= length;
}

void refresh_window(RateWindow& window, std::uint64_t now, std::uint64_t length) {
    if (window_over(window, now, length)) window = RateWindow{now, 0};
}

bool take_below_limit(RateWindow& window, std::uint64_t now, std::uint64_t length, std::uint32_t limit) {
    refresh_window(window, now, length);
    if (window.count >= limit) return false;
    count_one(window);
    return true;
}

bool count_within_limit(RateWindow& window, std::uint64_t now, std::uint64_t length, std::uint32_t limit) {
    refresh_window(window, now, length);
    count_one(window);
    return window.count <= limit;
}

}  // namespace bm
