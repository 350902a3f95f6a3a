#pragma once
// The bookkeeping of /socket admission: attempt windows (per member and server-wide) and active-socket
// counts. Pure state and rules; the caller supplies the monotonic instant and the mutual exclusion.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/failure.hpp"

namespace bm {

constexpr std::chrono::seconds ADMISSION_WINDOW{60};
constexpr std::size_t MAX_TRACKED_USERS = 4096;
constexpr std::uint32_t MAX_USER_ATTEMPTS = 20;
constexpr std::uint32_t MAX_SERVER_ATTEMPTS = 600;
constexpr std::size_t MAX_SOCKETS = 512;
constexpr std::size_t MAX_USER_SOCKETS = 4;

// Internal refusal sentences; the handshake answers every one of them with the same 429 text.
inline constexpr std::string_view kAdmissionBusy = "Connection admission busy";
inline constexpr std::string_view kTooManyAttempts = "Too many connection attempts";
inline constexpr std::string_view kTooManyConnections = "Too many connections";

struct MonotonicWindow {
    std::chrono::steady_clock::time_point start;
    std::uint32_t count = 0;
};

struct AdmissionCounters {
    std::optional<std::chrono::steady_clock::time_point> global_start;  // unset until the first attempt
    std::uint32_t global_count = 0;
    std::unordered_map<std::string, MonotonicWindow> user_attempts;
    std::unordered_map<std::string, std::size_t> user_active;  // entries exist only while >= 1
    std::size_t total_active = 0;

    // One admission attempt of `member_id` at `now`: counts it and takes an active slot, or refuses with one
    // of the sentences above. Earlier steps keep their counts when a later step refuses.
    Status admit(std::string_view member_id, std::chrono::steady_clock::time_point now);
    // Returns one active slot of `member_id`; the attempt windows are untouched.
    void release(std::string_view member_id);
};

}  // namespace bm
