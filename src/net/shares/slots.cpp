// The connection slots' bookkeeping; no I/O here.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "net/shares/slots.hpp"

namespace bm::net {
namespace ip = boost::asio::ip;

std::chrono::milliseconds scaled_deadline(std::chrono::milliseconds full, double fill) {
    if (fill <= 0.5) return full;
    const double factor = std::max(0.2, (1.0 - std::min(fill, 1.0)) * 2.0);
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(full.count()) * factor)));
}

namespace {
bool unproven(SlotTable::Stage s) {
    return s == SlotTable::Stage::handshake || s == SlotTable::Stage::awaiting_head;
}
double share(std::size_t n, std::size_t cap) {
    return static_cast<double>(n) / static_cast<double>(std::max<std::size_t>(cap, 1));
}
}  // namespace

// What a peer would give up for a cap, as an order over peers: unproven connections (by age) before idle ones
// (by how long they have been idle), the oldest first. Empty when nothing of it may give way.
std::optional<std::pair<int, std::uint64_t>> SlotTable::candidate(const Peer& p, Cap cap) const {
    if (cap == Cap::handshakes) {
        if (p.handshaking.empty()) return std::nullopt;
        return std::pair{0, *p.handshaking.begin()};
    }
    if (!p.waiting.empty()) return std::pair{0, *p.waiting.begin()};
    if (!p.idle.empty()) return std::pair{1, p.idle.begin()->first};
    return std::nullopt;
}

SlotTable::Id SlotTable::candidate_id(const Peer& p, Cap cap) {
    if (cap == Cap::handshakes) return *p.handshaking.begin();
    return p.waiting.empty() ? p.idle.begin()->second : *p.waiting.begin();
}

std::optional<SlotTable::Id> SlotTable::victim(const Key& own, Cap cap, bool own_only) const {
    const auto mine = peers_.find(own);
    auto own_victim = [&]() -> std::optional<Id> {
        if (mine == peers_.end() || !candidate(mine->second, cap)) return std::nullopt;
        return candidate_id(mine->second, cap);
    };
    if (own_only) return own_victim();
    const auto& index = cap == Cap::connections ? by_count_ : by_handshakes_;
    // The least a peer giving up a connection to another peer's newcomer holds.
    std::size_t floor = 1;
    if (cap == Cap::connections && mine != peers_.end() && mine->second.count > 0) {
        const std::size_t holds = mine->second.count;
        if (!index.empty() && holds >= index.begin()->first) return own_victim();
        // A peer holding one more than the newcomer's would only swap places with it, and its client would take
        // the next place the same way: peers holding about as many as each other do not churn each other.
        floor = holds + 2;
    }
    auto it = index.begin();
    bool top = true;
    while (it != index.end() && it->first >= floor) {
        const std::size_t level = it->first;
        const Peer* best = nullptr;
        std::optional<std::pair<int, std::uint64_t>> best_key;
        bool own_alone = true;
        for (; it != index.end() && it->first == level; ++it) {
            if (it->second != own) own_alone = false;
            const Peer& p = peers_.at(it->second);
            const auto c = candidate(p, cap);
            if (c && (!best_key || *c < *best_key)) {
                best_key = c;
                best = &p;
            }
        }
        if (best) return candidate_id(*best, cap);
        // The newcomer's own peer has the most handshakes and none to give: it takes nobody else's place.
        if (top && own_alone) return std::nullopt;
        top = false;
    }
    return std::nullopt;
}

SlotTable::Admission SlotTable::admit(const ip::address& peer, Stage first) {
    Admission a;
    const Key key = peer_key(peer);

    // Every refusal is decided before anything is evicted: a refused newcomer costs nobody their slot.
    auto pit = peers_.find(key);
    const std::size_t mine = pit == peers_.end() ? 0 : pit->second.count;
    std::optional<Id> out;
    if (mine >= std::max<std::size_t>(caps_.per_peer, 1)) {
        out = victim(key, Cap::connections, true);
        if (!out) return a;
    } else if (slots_.size() >= std::max<std::size_t>(caps_.connections, 1)) {
        out = victim(key, Cap::connections, false);
        if (!out) return a;
    }
    if (out) evict(*out, a);
    if (first == Stage::handshake) {
        // Some handshake is always there to give way when a handshake cap is full.
        pit = peers_.find(key);
        out.reset();
        const std::size_t my_handshakes = pit == peers_.end() ? 0 : pit->second.handshaking.size();
        if (my_handshakes >= std::max<std::size_t>(caps_.handshakes_per_peer, 1))
            out = victim(key, Cap::handshakes, true);
        else if (handshaking_count_ >= std::max<std::size_t>(caps_.handshakes, 1))
            out = victim(key, Cap::handshakes, false);
        if (out) evict(*out, a);
    }

    const Id id = next_++;
    Slot& slot = slots_.emplace(id, Slot{key, first}).first->second;
    Peer& p = peers_[key];
    const std::size_t old_count = p.count, old_handshakes = p.handshaking.size();
    ++p.count;
    enter_stage(id, slot, p);
    recount(key, p, old_count, old_handshakes);
    double fill = std::max(share(slots_.size(), caps_.connections), share(p.count, caps_.per_peer));
    if (first == Stage::handshake)
        fill = std::max({fill, share(handshaking_count_, caps_.handshakes),
                         share(p.handshaking.size(), caps_.handshakes_per_peer)});
    a.id = id;
    a.fill = std::min(fill, 1.0);
    return a;
}

bool SlotTable::advance(Id id, Stage to) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    Slot& slot = it->second;
    if (!slot.in_peer || to == slot.stage) return true;
    // Unproven stages only move forwards; a proven connection never becomes unproven again.
    if (unproven(to) && (!unproven(slot.stage) || static_cast<int>(to) < static_cast<int>(slot.stage))) return true;
    Peer& p = peers_.at(slot.key);
    const std::size_t old_handshakes = p.handshaking.size();
    leave_stage(id, slot, p);
    slot.stage = to;
    enter_stage(id, slot, p);
    recount(slot.key, p, p.count, old_handshakes);
    return true;
}

void SlotTable::leave_peer(Id id) {
    auto it = slots_.find(id);
    if (it == slots_.end() || !it->second.in_peer) return;
    Slot& slot = it->second;
    Peer& p = peers_.at(slot.key);
    const std::size_t old_count = p.count, old_handshakes = p.handshaking.size();
    leave_stage(id, slot, p);
    slot.in_peer = false;
    slot.stage = Stage::busy;
    --p.count;
    recount(slot.key, p, old_count, old_handshakes);
    drop_peer_if_empty(slot.key);
}

void SlotTable::release(Id id) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    const Key key = it->second.key;
    if (it->second.in_peer) {
        Peer& p = peers_.at(key);
        const std::size_t old_count = p.count, old_handshakes = p.handshaking.size();
        leave_stage(id, it->second, p);
        --p.count;
        recount(key, p, old_count, old_handshakes);
    }
    slots_.erase(it);
    drop_peer_if_empty(key);
}

double SlotTable::fill(Id id) const {
    double f = share(slots_.size(), caps_.connections);
    auto it = slots_.find(id);
    if (it != slots_.end() && it->second.in_peer)
        f = std::max(f, share(peers_.at(it->second.key).count, caps_.per_peer));
    return std::min(f, 1.0);
}

std::size_t SlotTable::peer_count(const ip::address& peer) const {
    auto it = peers_.find(peer_key(peer));
    return it == peers_.end() ? 0 : it->second.count;
}

void SlotTable::evict(Id id, Admission& a) {
    (unproven(slots_.at(id).stage) ? a.evicted : a.retired).push_back(id);
    release(id);
}

void SlotTable::enter_stage(Id id, Slot& slot, Peer& p) {
    if (slot.stage == Stage::idle) slot.idle_since = idle_order_++;
    if (slot.stage == Stage::handshake) ++handshaking_count_;
    file(id, slot, p);
}

void SlotTable::file(Id id, const Slot& slot, Peer& p) {
    switch (slot.stage) {
        case Stage::handshake: p.handshaking.insert(id); [[fallthrough]];
        case Stage::awaiting_head: p.waiting.insert(id); break;
        case Stage::busy: break;
        case Stage::idle: p.idle.emplace(slot.idle_since, id); break;
    }
}

void SlotTable::leave_stage(Id id, Slot& slot, Peer& p) {
    switch (slot.stage) {
        case Stage::handshake:
            p.handshaking.erase(id);
            --handshaking_count_;
            [[fallthrough]];
        case Stage::awaiting_head: p.waiting.erase(id); break;
        case Stage::busy: break;
        case Stage::idle: p.idle.erase({slot.idle_since, id}); break;
    }
}

void SlotTable::recount(const Key& key, Peer& p, std::size_t old_count, std::size_t old_handshakes) {
    if (old_count != p.count) {
        if (old_count) by_count_.erase({old_count, key});
        if (p.count) by_count_.emplace(p.count, key);
    }
    if (old_handshakes != p.handshaking.size()) {
        if (old_handshakes) by_handshakes_.erase({old_handshakes, key});
        if (!p.handshaking.empty()) by_handshakes_.emplace(p.handshaking.size(), key);
    }
}

void SlotTable::drop_peer_if_empty(const Key& key) {
    auto pit = peers_.find(key);
    if (pit != peers_.end() && pit->second.count == 0) peers_.erase(pit);
}

void SlotTable::check_ForTest() const {
    auto fail = [](const char* what) { throw std::logic_error(std::string("SlotTable: ") + what); };
    std::map<Key, Peer> want;
    std::size_t handshaking = 0;
    for (const auto& [id, slot] : slots_) {
        if (!slot.in_peer) continue;
        Peer& p = want[slot.key];
        ++p.count;
        if (slot.stage == Stage::handshake) ++handshaking;
        file(id, slot, p);
    }
    if (handshaking != handshaking_count_) fail("handshake count");
    if (want.size() != peers_.size()) fail("peers kept empty or missing");
    std::set<std::pair<std::size_t, Key>, std::greater<>> by_count, by_handshakes;
    for (const auto& [key, p] : want) {
        auto it = peers_.find(key);
        if (it == peers_.end() || it->second.count != p.count || it->second.waiting != p.waiting ||
            it->second.handshaking != p.handshaking || it->second.idle != p.idle)
            fail("a peer's count or stages are not its slots'");
        by_count.emplace(p.count, key);
        if (!p.handshaking.empty()) by_handshakes.emplace(p.handshaking.size(), key);
    }
    if (by_count != by_count_ || by_handshakes != by_handshakes_) fail("an index does not match the peers");
}

bool ConnectionRate::allow(const ip::address& peer, Clock::time_point now) {
    if (peers_.size() >= sweep_at_) {
        std::erase_if(peers_, [now](const auto& entry) { return entry.second.full(now); });
        sweep_at_ = std::max<std::size_t>(1024, peers_.size() * 2);
    }
    return peers_.try_emplace(peer_key(peer), burst_, rate_, now).first->second.take(now);
}

}  // namespace bm::net
