#pragma once
// Fixed rate windows in whole seconds (per member or server-wide). A window whose start lies later than now
// (the wall clock stepped back) counts as still running, and counters stop at their largest value instead of
// wrapping, so neither a clock step nor a flood can reopen a window early.
#include <cstdint>

namespace bm {

// A window whose start is 0 lies at the epoch, so its first use always restarts it.
struct RateWindow {
    std::uint64_t start = 0;  // Unix seconds (or milliseconds where the user says so)
    std::uint32_t count = 0;
};

// Has `length` or more passed since the window's start? Never true for a start later than now.
bool window_over(const RateWindow& window, std::uint64_t now, std::uint64_t length);

// Restarts the window at now with no count when it is over.
void refresh_window(RateWindow& window, std::uint64_t now, std::uint64_t length);

// Refused requests do not count: restarts an expired window, refuses when the count already reached `limit`,
// otherwise counts the request. True when the request may go on.
bool take_below_limit(RateWindow& window, std::uint64_t now, std::uint64_t length, std::uint32_t limit);

// Refused requests count too: restarts an expired window, counts the request, then refuses it when the count
// passed `limit`. True when the request may go on.
bool count_within_limit(RateWindow& window, std::uint64_t now, std::uint64_t length, std::uint32_t limit);

}  // namespace bm
