/*
 * Puts the real system clock behind the Clock interface and supplies the helpers every clock
 * shares. These are Unix time in milliseconds or seconds, RFC 3339 text and saturating arithmetic
 * for time values.
 */
#include "common/clock.hpp"

#include <cstdio>
#include <limits>

namespace bm {

namespace {

class SystemClock : public Clock {
public:
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::uint64_t Clock::unix_millis() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
    // A wall time before the epoch gives 0 rather than wrapping to a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Truncates: 1999 ms gives 1 s.
std::uint64_t Clock::unix_seconds() const { return unix_millis() / 1000; }

std::int64_t Clock::unix_millis_signed() const {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t ms = unix_millis();
    // Clamps at the largest int64, so the cast never yields a negative number.
    return static_cast<std::int64_t>(ms > max ? max : ms);
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor, not duration_cast: a time before the epoch must not round towards it.
    auto ms_total = floor<milliseconds>(t);
    // Example: one millisecond before the epoch floors to day 1969-12-31 with 23:59:59.999 left
    // inside it, written 1969-12-31T23:59:59.999Z.
    auto day = floor<days>(ms_total);
    year_month_day ymd{day};
    hh_mm_ss<milliseconds> hms{ms_total - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
    return buf;
}

std::string now_rfc3339(const Clock& clock) { return format_rfc3339(clock.wall_now()); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Unsigned addition wraps, so a sum smaller than a means overflow: max + 1 wraps to 0 and
    // saturates to max.
    std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    // The GCC and Clang builtin reports whether the exact product fits in 64 bits.
    if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
    return product;
}

}  // namespace bm
