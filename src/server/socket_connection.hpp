#pragma once
// The task that lives as long as one admitted /socket connection.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/json.hpp"
#include "connections/limits.hpp"
#include "server/app_state.hpp"

namespace bm {

class WebSocketConnection;

// What the handshake hands to the connection task.
struct ConnectionStart {
    AppState app;
    Json identity;                    // the verified member profile
    std::uint64_t access_expiry = 0;  // the session token's expiry, Unix seconds
    bool permissions_v2 = false;
    ConnectionGuard guard;
};

// How long a client has been silent toward the server's pings. Pongs are seen only while a read is pending, so
// the time the reader spends parked behind its own message (which waits for the state lock) or past its member's
// socket allowance is not the client's silence: neither the parks already over nor the one going on count.
class PongWatch {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    explicit PongWatch(TimePoint start) : last_pong_(start) {}
    void pong(TimePoint now) { last_pong_ = now; }
    void parked(TimePoint now) {
        parked_ = true;
        parked_since_ = now;
    }
    void unparked(TimePoint now) {
        last_pong_ = credited(now);
        parked_ = false;
    }
    std::chrono::steady_clock::duration silence(TimePoint now) const {
        const TimePoint last = credited(now);
        return now > last ? now - last : std::chrono::steady_clock::duration::zero();
    }

private:
    TimePoint credited(TimePoint now) const {
        if (!parked_ || now <= parked_since_) return last_pong_;
        return std::min(now, last_pong_ + (now - parked_since_));
    }
    TimePoint last_pong_;
    bool parked_ = false;
    TimePoint parked_since_{};
};

// The time rules of one connection, on the monotonic reading of the shared clock: a tick every second (missed
// ticks follow one another until the schedule has caught up), a ping after 30 seconds without one, and the end
// of a client silent toward the pings for more than 65 seconds.
class KeepAlive {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds TICK_PERIOD{1};
    static constexpr std::chrono::seconds PING_INTERVAL{30};
    static constexpr std::chrono::seconds PONG_TIMEOUT{65};

    explicit KeepAlive(TimePoint now) : pongs(now), last_ping_(now), next_tick_(now) {}

    // From admission on: the silence counts from here, not from before; the first tick is due at once.
    void start(TimePoint now) {
        pongs.pong(now);
        last_ping_ = now;
        next_tick_ = now;
    }
    bool tick_due(TimePoint now) const { return now >= next_tick_; }
    TimePoint next_tick() const { return next_tick_; }
    void tick_taken() { next_tick_ += TICK_PERIOD; }

    enum class Verdict { keep, ping, cut };
    // What a tick does about the client's liveness.
    Verdict check(TimePoint now) const {
        if (pongs.silence(now) > PONG_TIMEOUT) return Verdict::cut;
        if (now > last_ping_ && now - last_ping_ > PING_INTERVAL) return Verdict::ping;
        return Verdict::keep;
    }
    void pinged(TimePoint now) { last_ping_ = now; }

    PongWatch pongs;

private:
    TimePoint last_ping_;
    TimePoint next_tick_;
};

// Admits the member, then multiplexes client frames, the outbound queue and a one-second tick until the
// connection ends; every way of ending is handled inside.
boost::asio::awaitable<void> run_connection(ConnectionStart start, std::unique_ptr<WebSocketConnection> socket);

}  // namespace bm
