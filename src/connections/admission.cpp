/*
 * Decides whether a member may open a socket. It checks a per-member and a server-wide attempt
 * window of ADMISSION_WINDOW each, then the caps on active sockets; all state lives in
 * AdmissionCounters, and only release gives a slot back.
 */
#include "connections/admission.hpp"

namespace bm {

namespace {
// Age of a window: an instant later than now (cannot happen with one monotonic clock, but the arithmetic must
// not wrap) counts as zero seconds old.
bool window_expired(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
    if (start >= now) return false;
    return now - start >= ADMISSION_WINDOW;
}
}  // namespace

Status AdmissionCounters::admit(std::string_view member_id, std::chrono::steady_clock::time_point now) {
    // Expired member windows are dropped on every attempt, so a member seen again after a full
    // window starts a new one; the sweep scans every tracked member.
    std::erase_if(user_attempts, [&](const auto& item) { return window_expired(item.second.start, now); });

    std::string key(member_id);
    auto it = user_attempts.find(key);
    if (it == user_attempts.end()) {
        // A new member is refused only while 4096 unexpired windows remain after the sweep.
        if (user_attempts.size() >= MAX_TRACKED_USERS) return Failure(std::string(kAdmissionBusy));
        it = user_attempts.emplace(std::move(key), MonotonicWindow{now, 0}).first;
    }
    // A member's window starts at its first attempt and does not slide: the 21st attempt within 60
    // seconds of that start is refused.
    if (it->second.count >= MAX_USER_ATTEMPTS) return Failure(std::string(kTooManyAttempts));
    it->second.count += 1;

    if (!global_start || window_expired(*global_start, now)) {
        global_start = now;
        global_count = 1;
    } else {
        if (global_count >= MAX_SERVER_ATTEMPTS) return Failure(std::string(kTooManyAttempts));
        global_count += 1;
    }

    // Attempt counts taken above are kept when the socket caps refuse.
    if (total_active >= MAX_SOCKETS) return Failure(std::string(kTooManyConnections));
    auto active = user_active.find(it->first);
    if (active != user_active.end() && active->second >= MAX_USER_SOCKETS) {
        return Failure(std::string(kTooManyConnections));
    }

    total_active += 1;
    if (active == user_active.end()) {
        user_active.emplace(it->first, 1);
    } else {
        active->second += 1;
    }
    return success();
}

void AdmissionCounters::release(std::string_view member_id) {
    // Guards against a release when nothing is active; the member's entry is erased with its last
    // slot, so every entry stays at 1 or more.
    if (total_active > 0) total_active -= 1;
    auto it = user_active.find(std::string(member_id));
    if (it == user_active.end()) return;
    if (it->second <= 1) {
        user_active.erase(it);
    } else {
        it->second -= 1;
    }
}

}  // namespace bm
