#pragma once
// Fixed-window request counters, shared by every rate limit of the server. A window whose start lies later than
// now (the wall clock stepped back) counts as still running, and counts never wrap.
#include <cstdint>

namespace bm {

// A fixed-window counter. A window whose start is 0 lies at the epoch, so its first use always restarts it.
struct RateWindow {
    std::uint64_t start = 0;  // Unix seconds (or milliseconds where the user says so)
    std::uint32_t count = 0;
};

// Has `length` or more passed since the window's start? Never true for a start later than now.
bool window_over(const RateWindow& window, std::uint64_t now, std::uint64_t length);

// Counts one request at `now` (same unit as `start`): inside the window (now - start below `length`, or a start
// later than now) the count rises by one, never wrapping; otherwise the window restarts at now with a count of 1.
// True while the count is at most `limit`. A refused request has counted too.
bool count_in_window(RateWindow& window, std::uint64_t now, std::uint64_t length, std::uint32_t limit);

// The same where refused requests do not count: a window that is over restarts at now with no count; a count that
// already reached `limit` refuses without counting; otherwise the request counts. True when it may go on.
bool take_below_limit(RateWindow& window, std::uint64_t now, std::uint64_t length, std::uint32_t limit);

}  // namespace bm
