// The ledger of what peers cost; no I/O here.
#include "net/shares/ledger.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "net/shares/peer_key.hpp"

namespace bm::net {

// Ids start at 1 and only grow, so 0 is never a live id; the peer is counted under peer_key, so
// connections from one IPv6 /64 share one count.
Ledger::Id Ledger::open(const Key& peer, std::size_t transport) {
    const Id id = next_++;
    Conn& c = conns_.emplace(id, Conn{peer_key(peer)}).first->second;
    c.parts[static_cast<std::size_t>(Part::transport)] = transport;
    peers_.add(c.key, transport);
    return id;
}

// Only the difference from the part's previous value moves the peer's bytes: charging buffers
// 10000 then 4000 adds 10000, then gives back 6000. A closed id is ignored, so a late charge
// cannot bring it back into the count.
void Ledger::charge(Id id, Part part, std::size_t bytes) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    std::size_t& was = it->second.parts[static_cast<std::size_t>(part)];
    if (bytes > was) peers_.add(it->second.key, bytes - was);
    else peers_.give(it->second.key, was - bytes);
    was = bytes;
}

// Gives back the sum of every part at once, which is exactly what open and charge added for this
// connection.
void Ledger::close(Id id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    const auto& parts = it->second.parts;
    peers_.give(it->second.key, std::accumulate(parts.begin(), parts.end(), std::size_t{0}));
    conns_.erase(it);
}

std::size_t Ledger::cost(Id id) const {
    auto it = conns_.find(id);
    if (it == conns_.end()) return 0;
    return std::accumulate(it->second.parts.begin(), it->second.parts.end(), std::size_t{0});
}

// A capacity of 0 divides by 1 rather than by zero.
double Ledger::fill() const {
    return static_cast<double>(peers_.used()) / static_cast<double>(std::max<std::size_t>(config_.capacity, 1));
}

// Thresholds are checked from the highest down, so with the defaults a fill of 0.8 is pause and
// 0.95 is refuse.
Ledger::Step Ledger::step() const {
    const double f = fill();
    if (f >= config_.refuse_at) return Step::refuse;
    if (f >= config_.pause_at) return Step::pause;
    if (f >= config_.shrink_at) return Step::shrink;
    return Step::calm;
}

std::size_t Ledger::peer_bytes(const Key& peer) const { return peers_.held(peer_key(peer)); }

// With the default 128 MiB and 4 peers holding bytes, each share is 32 MiB; with no holders the
// whole capacity is the share.
std::size_t Ledger::fair_share() const {
    return config_.capacity / std::max<std::size_t>(peers_.holders(), 1);
}

bool Ledger::above_fair_share(const Key& peer) const { return peer_bytes(peer) > fair_share(); }

bool Ledger::admits(const Key& peer) const { return step() < Step::refuse || !above_fair_share(peer); }

bool Ledger::cut_first(const Key& peer) const { return step() >= Step::pause && above_fair_share(peer); }

bool Ledger::small_allowance(const Key& peer, Clock::time_point now) const {
    if (cut_first(peer)) return true;
    auto it = cut_.find(peer_key(peer));
    return it != cut_.end() && now - it->second < config_.remember_cut;
}

// The map is swept only when it reaches sweep_cut_at_; expired peers are dropped and the next
// sweep is set at twice the survivors, at least 256, so sweeping costs little per call.
void Ledger::cut_for_not_reading(const Key& peer, Clock::time_point now) {
    if (cut_.size() >= sweep_cut_at_) {
        std::erase_if(cut_, [&](const auto& e) { return now - e.second >= config_.remember_cut; });
        sweep_cut_at_ = std::max<std::size_t>(256, cut_.size() * 2);
    }
    cut_[peer_key(peer)] = now;
}

void Ledger::check_ForTest() const {
    peers_.check_ForTest();
    std::map<Key, std::size_t> sums;
    for (const auto& [id, c] : conns_) {
        if (id >= next_) throw std::logic_error("Ledger: a connection id not given out yet");
        sums[c.key] += std::accumulate(c.parts.begin(), c.parts.end(), std::size_t{0});
    }
    // Peers whose connections add up to zero are left out of the comparison with by_holder.
    std::erase_if(sums, [](const auto& e) { return e.second == 0; });
    if (sums != peers_.by_holder()) throw std::logic_error("Ledger: connections do not add up to their peers' bytes");
}

}  // namespace bm::net
