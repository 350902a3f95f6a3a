#pragma once
// Admission limits of /socket, shared by every handshake and every connection task through `AppState`.
// They sit behind their own short-held blocking mutex, never held together with the state lock.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/failure.hpp"
#include "connections/admission.hpp"
#include "connections/allowance.hpp"

namespace bm {

struct ConnectionLimits {
    explicit ConnectionLimits(const Clock& c) : clock(&c) {}
    const Clock* clock;  // its monotonic side measures the attempt windows
    std::mutex mutex;
    AdmissionCounters counters;  // guarded by mutex
    SocketAllowances allowances;  // guarded by mutex
};

// Fresh limits: no windows, nothing active. `clock` must outlive them.
std::shared_ptr<ConnectionLimits> new_connection_limits(const Clock& clock);

// One admitted socket's slot. Owned by its connection task; dropping it returns the slot exactly once.
class ConnectionGuard {
public:
    ConnectionGuard() = default;
    ConnectionGuard(std::string user_id, std::shared_ptr<ConnectionLimits> limits)
        : user_id_(std::move(user_id)), limits_(std::move(limits)) {}
    ConnectionGuard(ConnectionGuard&&) noexcept = default;
    ConnectionGuard& operator=(ConnectionGuard&& other) noexcept;
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;
    ~ConnectionGuard() { reset(); }

    const std::string& user_id() const { return user_id_; }
    bool holds_slot() const { return limits_ != nullptr; }
    void reset();  // releases the slot now (release_connection)

private:
    std::string user_id_;
    std::shared_ptr<ConnectionLimits> limits_;
};

// One admission attempt for `member_id`: a slot, or the refusal sentence ("Connection admission busy",
// "Too many connection attempts", "Too many connections").
Result<ConnectionGuard> admit_connection(const std::shared_ptr<ConnectionLimits>& limits, std::string_view member_id);

// Returns a guard's slot (what dropping the guard does).
void release_connection(ConnectionGuard guard);

// `bytes` one of `member_id`'s sockets read, drawn on that member's allowance.
void charge_socket_bytes(ConnectionLimits& limits, std::string_view member_id, std::size_t bytes);
// How long `member_id`'s sockets wait before reading on (zero: they read on at once).
std::chrono::steady_clock::duration socket_pause(ConnectionLimits& limits, std::string_view member_id);

// "BURST,RATE" in bytes (the rate above zero): the allowance the end-to-end tests set through
// BRINDLEMOOR_TEST_SOCKET_ALLOWANCE.
std::optional<ByteRate> parse_byte_rate(std::string_view text);

}  // namespace bm
