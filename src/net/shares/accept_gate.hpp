#pragma once
// The accept's refusal for what peers cost: whether a new connection is taken, by the ledger's word on its peer,
// decided before the connection costs anything (no slot, no task). At the ledger's refuse step a peer above its
// fair share gets none. On a road where each peer's new connections are not rated otherwise (the plain one, whose
// peer is normally the reverse proxy, alone and so never above its share), a peer above its share past the pause
// step also gets only a few a second: a peer refused comes back at once, and every connection it got in would
// take memory and a slot until it is cut, while a fresh client waits for them. Refused ones cost it nothing.
// Pure bookkeeping: the caller locks the ledger and passes the time.
#include <chrono>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "net/shares/ledger.hpp"
#include "net/shares/slots.hpp"

namespace bm::net {

class AcceptGate {
public:
    using Clock = std::chrono::steady_clock;
    // New connections of a peer above its share past the pause step, where they are rated: a burst, then so many
    // a second.
    static constexpr double kOverShareBurst = 16;
    static constexpr double kOverShareRate = 4;

    // `rate_over_share`: each peer's new connections are not rated otherwise (the plain road).
    explicit AcceptGate(bool rate_over_share);
    bool admits(const Ledger& ledger, const boost::asio::ip::address& peer, Clock::time_point now);

private:
    std::optional<ConnectionRate> over_share_;
};

}  // namespace bm::net
