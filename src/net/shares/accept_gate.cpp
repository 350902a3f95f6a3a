// The accept's refusal for what peers cost; no I/O here.
#include "net/shares/accept_gate.hpp"

namespace bm::net {

AcceptGate::AcceptGate(bool rate_over_share) {
    if (rate_over_share) over_share_.emplace(kOverShareBurst, kOverShareRate);
}

bool AcceptGate::admits(const Ledger& ledger, const boost::asio::ip::address& peer, Clock::time_point now) {
    if (!ledger.admits(peer)) return false;
    return !over_share_ || !ledger.cut_first(peer) || over_share_->allow(peer, now);
}

}  // namespace bm::net
