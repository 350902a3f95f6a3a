#include "common/rate_window.hpp"

namespace bm {

bool count_in_window(RateWindow& window, std::uint64_t now, std::uint64_t length, std::uint32_t limit) {
    const bool inside = now < window.start || now - window.start < length;
    if (inside) {
        if (window.count != UINT32_MAX) ++window.count;
    } else {
        window.start = now;
        window.count = 1;
    }
    return window.count <= limit;
}

}  // namespace bm
