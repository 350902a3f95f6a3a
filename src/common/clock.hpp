#pragma once
// Injectable time: every time rule reads a Clock so tests can set the exact boundary.
#include <chrono>
#include <cstdint>
#include <string>

namespace bm {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
    virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;

    std::uint64_t unix_millis() const;   // wall clock, milliseconds since the epoch (0 before it)
    std::uint64_t unix_seconds() const;  // wall clock, whole seconds since the epoch (0 before it)
    std::int64_t unix_millis_signed() const;  // unix_millis, saturated to the signed range the documents use
};

Clock& system_clock();

// A clock that only moves when told to.
class ManualClock : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{},
                         std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point{})
        : wall_(wall), mono_(mono) {}
    std::chrono::system_clock::time_point wall_now() const override { return wall_; }
    std::chrono::steady_clock::time_point monotonic_now() const override { return mono_; }
    void set_wall(std::chrono::system_clock::time_point t) { wall_ = t; }
    void set_unix_millis(std::uint64_t ms) { wall_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)); }
    void advance(std::chrono::milliseconds d) { wall_ += d; mono_ += d; }

private:
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point mono_;
};

// RFC 3339 UTC with exactly three digits of milliseconds (truncated): 2025-03-04T05:06:07.089Z.
std::string format_rfc3339(std::chrono::system_clock::time_point t);
std::string now_rfc3339(const Clock& clock);

// Saturating arithmetic for time values.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

}  // namespace bm
