// The connection slots' bookkeeping; no I/O here.
#include <algorithm>

#include "net/internal/slots.hpp"

namespace bm::net {
namespace ip = boost::asio::ip;

// IPv4 addresses stay as they are, an IPv4-mapped IPv6 address becomes its IPv4 form, and any
// other IPv6 address keeps only its first 8 bytes, so every address in one /64 shares a key and
// its per-peer counts.
ip::address peer_key(const ip::address& peer) {
    if (!peer.is_v6()) return peer;
    const ip::address_v6 v6 = peer.to_v6();
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
    ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return ip::address_v6(bytes);
}

// Full time up to half full, then shrinking: with full = 10000 ms, fill 0.75 gives factor 0.5, so
// 5000 ms; fill 1.0 gives factor 0, raised to 0.2, so 2000 ms. The result is never below 1 ms.
std::chrono::milliseconds scaled_deadline(std::chrono::milliseconds full, double fill) {
    if (fill <= 0.5) return full;
    const double factor = std::max(0.2, (1.0 - std::min(fill, 1.0)) * 2.0);
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(full.count()) * factor)));
}

SlotTable::Admission SlotTable::admit(const ip::address& peer, Stage first) {
    Admission a;
    const ip::address key = peer_key(peer);
    // A cap of zero counts as one, so the fill ratios below never divide by zero.
    const std::size_t connections = std::max<std::size_t>(caps_.connections, 1);
    const std::size_t per_peer = std::max<std::size_t>(caps_.per_peer, 1);
    const std::size_t handshakes = std::max<std::size_t>(caps_.handshakes, 1);
    const std::size_t handshakes_per_peer = std::max<std::size_t>(caps_.handshakes_per_peer, 1);

    // Every refusal is decided before anything is evicted: a refused newcomer costs nobody their slot.
    auto pit = peers_.find(key);
    // Only a slot still in `waiting_` (not yet proven) can be evicted; when there is none, the
    // returned admission has no id and nothing evicted.
    std::optional<Id> victim;
    if (pit != peers_.end() && pit->second.count >= per_peer) {
        if (pit->second.waiting.empty()) return a;
        victim = *pit->second.waiting.begin();
    } else if (slots_.size() >= connections) {
        if (waiting_.empty()) return a;
        victim = *waiting_.begin();
    }
    if (victim) evict(*victim, a.evicted);
    // Handshake caps never refuse: at the cap, a handshaking slot is evicted instead.
    if (first == Stage::handshake) {
        // Looked up again because the eviction above may have erased this peer's entry through
        // drop_peer_if_empty.
        pit = peers_.find(key);
        if (pit != peers_.end() && pit->second.handshaking.size() >= handshakes_per_peer)
            evict(*pit->second.handshaking.begin(), a.evicted);
        else if (handshaking_.size() >= handshakes)
            evict(*handshaking_.begin(), a.evicted);
    }

    const Id id = next_++;
    slots_.emplace(id, Slot{key, first});
    Peer& p = peers_[key];
    ++p.count;
    if (first != Stage::proven) {
        waiting_.insert(id);
        p.waiting.insert(id);
    }
    // The highest of the ratios counting this slot: 30 of 40 connections (0.75) and 2 of 8 for the
    // peer (0.25) give 0.75.
    double fill = std::max(static_cast<double>(slots_.size()) / static_cast<double>(connections),
                           static_cast<double>(p.count) / static_cast<double>(per_peer));
    if (first == Stage::handshake) {
        handshaking_.insert(id);
        p.handshaking.insert(id);
        fill = std::max({fill, static_cast<double>(handshaking_.size()) / static_cast<double>(handshakes),
                         static_cast<double>(p.handshaking.size()) / static_cast<double>(handshakes_per_peer)});
    }
    a.id = id;
    a.fill = std::min(fill, 1.0);
    return a;
}

// Stages only move forward; an earlier or equal stage changes nothing and still returns true, an
// unknown id returns false.
bool SlotTable::advance(Id id, Stage to) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    Slot& slot = it->second;
    if (static_cast<int>(to) <= static_cast<int>(slot.stage)) return true;
    Peer& p = peers_[slot.key];
    if (slot.stage == Stage::handshake) {
        handshaking_.erase(id);
        p.handshaking.erase(id);
    }
    if (to == Stage::proven) {
        waiting_.erase(id);
        p.waiting.erase(id);
    }
    slot.stage = to;
    return true;
}

// The slot stays in `slots_` (still counting against the connection cap) but stops counting for
// its peer; advancing it to proven first takes it out of the waiting and handshaking sets.
void SlotTable::leave_peer(Id id) {
    auto it = slots_.find(id);
    if (it == slots_.end() || !it->second.in_peer) return;
    advance(id, Stage::proven);
    it->second.in_peer = false;
    --peers_[it->second.key].count;
    drop_peer_if_empty(it->second.key);
}

void SlotTable::release(Id id) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    // Copied because the slot, and its key, are gone after the erase below.
    const ip::address key = it->second.key;
    leave_stage(id, it->second);
    if (it->second.in_peer) --peers_[key].count;
    slots_.erase(it);
    drop_peer_if_empty(key);
}

std::size_t SlotTable::peer_count(const ip::address& peer) const {
    auto it = peers_.find(peer_key(peer));
    return it == peers_.end() ? 0 : it->second.count;
}

void SlotTable::evict(Id id, std::vector<Id>& evicted) {
    release(id);
    evicted.push_back(id);
}

void SlotTable::leave_stage(Id id, Slot& slot) {
    waiting_.erase(id);
    handshaking_.erase(id);
    auto pit = peers_.find(slot.key);
    if (pit == peers_.end()) return;
    pit->second.waiting.erase(id);
    pit->second.handshaking.erase(id);
}

// The entry stays while any of its sets still holds an id.
void SlotTable::drop_peer_if_empty(const ip::address& key) {
    auto pit = peers_.find(key);
    if (pit != peers_.end() && pit->second.count == 0 && pit->second.waiting.empty() && pit->second.handshaking.empty())
        peers_.erase(pit);
}

}  // namespace bm::net
