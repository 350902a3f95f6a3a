#include "connections/limits.hpp"

namespace bm {

std::shared_ptr<ConnectionLimits> new_connection_limits(const Clock& clock) {
    return std::make_shared<ConnectionLimits>(clock);
}

ConnectionGuard& ConnectionGuard::operator=(ConnectionGuard&& other) noexcept {
    if (this != &other) {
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
    limits_.reset();
    user_id_.clear();
}

Result<ConnectionGuard> admit_connection(const std::shared_ptr<ConnectionLimits>& limits, std::string_view member_id) {
    {
        std::lock_guard lock(limits->mutex);
        Status admitted = limits->counters.admit(member_id, limits->clock->monotonic_now());
        if (!admitted) return std::move(admitted).error();
    }
    return ConnectionGuard(std::string(member_id), limits);
}

void release_connection(ConnectionGuard guard) { guard.reset(); }

}  // namespace bm
