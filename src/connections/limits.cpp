/*
 * Connects the shared ConnectionLimits to its users. Each access to counters or allowances takes
 * limits->mutex for that one call and reads the monotonic clock while holding it. ConnectionGuard
 * ties an admitted slot to the guard's lifetime.
 */
#include "connections/limits.hpp"

#include <charconv>

namespace bm {

std::shared_ptr<ConnectionLimits> new_connection_limits(const Clock& clock) {
    return std::make_shared<ConnectionLimits>(clock);
}

ConnectionGuard& ConnectionGuard::operator=(ConnectionGuard&& other) noexcept {
    if (this != &other) {
        // The target returns its own slot before taking over the other's, so moving onto a live
        // guard never leaks a slot.
        reset();
        user_id_ = std::move(other.user_id_);
        limits_ = std::move(other.limits_);
    }
    return *this;
}

void ConnectionGuard::reset() {
    if (!limits_) return;
    {
        std::lock_guard lock(limits_->mutex);
        limits_->counters.release(user_id_);
    }
    // Dropped after the lock scope ends: this may be the last owner of ConnectionLimits, and its
    // mutex must not be destroyed while held.
    limits_.reset();
    user_id_.clear();
}

Result<ConnectionGuard> admit_connection(const std::shared_ptr<ConnectionLimits>& limits, std::string_view member_id) {
    {
        std::lock_guard lock(limits->mutex);
        Status admitted = limits->counters.admit(member_id, limits->clock->monotonic_now());
        if (!admitted) return std::move(admitted).error();
    }
    // The guard is built only after admit succeeded and the lock is released; a refusal leaves no
    // guard and nothing to release.
    return ConnectionGuard(std::string(member_id), limits);
}

// The guard's destructor runs after reset, finds no limits and does nothing, so the slot is
// returned once.
void release_connection(ConnectionGuard guard) { guard.reset(); }

void charge_socket_bytes(ConnectionLimits& limits, std::string_view member_id, std::size_t bytes) {
    // The wait that charge reports is dropped here; readers ask socket_pause for it.
    std::lock_guard lock(limits.mutex);
    (void)limits.allowances.charge(member_id, bytes, limits.clock->monotonic_now());
}

std::chrono::steady_clock::duration socket_pause(ConnectionLimits& limits, std::string_view member_id) {
    std::lock_guard lock(limits.mutex);
    return limits.allowances.pause(member_id, limits.clock->monotonic_now());
}

std::optional<ByteRate> parse_byte_rate(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::size_t values[2] = {0, 0};
    const std::string_view parts[2] = {text.substr(0, comma), text.substr(comma + 1)};
    for (int i = 0; i < 2; ++i) {
        const char* end = parts[i].data() + parts[i].size();
        auto [at, ec] = std::from_chars(parts[i].data(), end, values[i]);
        // Rejects empty parts, signs, spaces, trailing text, overflow and a zero in either part.
        // "4194304,1048576" gives a burst of 4194304 bytes and 1048576 bytes a second, while
        // "1,2,3" fails because the second part stops at its comma.
        if (ec != std::errc() || at != end || values[i] == 0) return std::nullopt;
    }
    return ByteRate{static_cast<double>(values[0]), static_cast<double>(values[1])};
}

}  // namespace bm
