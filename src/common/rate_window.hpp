#pragma once
// Fixed-window request counters, shared by every rate limit of the server.
#include <cstdint>

namespace bm {

// A fixed-window counter. A window whose start is 0 lies at the epoch, so its first use always restarts it.
struct RateWindow {
    std::uint64_t start = 0;  // Unix seconds (or milliseconds where the user says so)
    std::uint32_t count = 0;
};

// Counts one request at `now` (same unit as `start`): inside the window (now - start below `length`, or a start
// later than now) the count rises by one, never wrapping; otherwise the window restarts at now with a count of 1.
// True while the count is at most `limit`. A refused request has counted too.
bool count_in_window(RateWindow& window, std::uint64_t now, std::uint64_t length, std::uint32_t limit);

}  // namespace bm
