// The connection slots' bookkeeping; no I/O here.
#include <algorithm>
#include <cstdint>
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
// The three stages before a connection proves itself; file() puts all three in the peer's waiting
// set.
bool unproven(SlotTable::Stage s) {
    return s == SlotTable::Stage::handshake || s == SlotTable::Stage::second_flight ||
           s == SlotTable::Stage::awaiting_head;
}
// Only these two stages count against the handshake caps.
bool handshaking(SlotTable::Stage s) {
    return s == SlotTable::Stage::handshake || s == SlotTable::Stage::second_flight;
}
// n as a fraction of cap; a cap of 0 divides as 1, as in admit's checks, so there is no division
// by zero.
double share(std::size_t n, std::size_t cap) {
    return static_cast<double>(n) / static_cast<double>(std::max<std::size_t>(cap, 1));
}
// What a peer gives up for the connection cap, by rank: 0 an unproven connection past kYoung (by age), 1 an idle
// one that served one request, 2 a kept-alive one (both by how long they have been idle), 3 a young unproven one
// (by age).
constexpr int kOldUnproven = 0;
// Ranks 1 and 2 are written inline where idle candidates are built: 1 for a connection that served
// one request, 2 for one kept alive.
constexpr int kYoungUnproven = 3;
}  // namespace

// Ids rise with each admission, so the smallest waiting id is the peer's oldest unproven
// connection; such a candidate's order is its id, while an idle candidate's order is when it went
// idle.
std::optional<SlotTable::Candidate> SlotTable::candidate(const Peer& p, Clock::time_point now) const {
    if (!p.waiting.empty() && now - slots_.at(*p.waiting.begin()).since >= kYoung)
        return Candidate{kOldUnproven, *p.waiting.begin(), *p.waiting.begin()};
    if (!p.idle.empty()) {
        // IdleKey sorts false before true, so one-request connections come before kept-alive ones,
        // and within each kind the smallest idle_since went idle first.
        const auto& [kept, order, id] = *p.idle.begin();
        return Candidate{kept ? 2 : 1, order, id};
    }
    // Only young unproven connections are left, and they give way last. A peer whose connections
    // are all busy has no candidate.
    if (!p.waiting.empty()) return Candidate{kYoungUnproven, *p.waiting.begin(), *p.waiting.begin()};
    return std::nullopt;
}

std::optional<SlotTable::Candidate> SlotTable::level_candidate(std::size_t level, bool stale_only,
                                                              Clock::time_point now) const {
    // Each peer with an unproven connection is indexed once, under its count and its oldest such
    // id; as no id is 0, this lands on the level's smallest id: the oldest unproven connection of
    // any peer holding `level`.
    const auto waiting = waiting_index_.lower_bound({level, 0, Key{}});
    // With no such peer at this level the lookup lands on a higher level or the end.
    const bool has_waiting = waiting != waiting_index_.end() && std::get<0>(*waiting) == level;
    if (has_waiting) {
        const Id oldest = std::get<1>(*waiting);
        if (now - slots_.at(oldest).since >= kYoung) return Candidate{kOldUnproven, oldest, oldest};
    }
    // The first idle one of each kind is the one idle the longest of that kind.
    for (const bool kept : {false, true}) {
        // Only each peer's first idle connection is indexed. When no one-request entry exists at
        // this level, the first pass lands on a kept-alive one, which the second pass would find
        // anyway.
        const auto idle = idle_index_.lower_bound({level, IdleKey{kept, 0, 0}, Key{}});
        if (idle == idle_index_.end() || std::get<0>(*idle) != level) continue;
        const auto& [is_kept, order, id] = std::get<1>(*idle);
        const Candidate c{is_kept ? 2 : 1, order, id};
        // With stale_only, an idle candidate that went idle recently is skipped and the other kind
        // is still tried.
        if (!stale_only || stale(c, now)) return c;
    }
    // A young unproven connection is never stale, so it gives way only where any candidate may.
    if (has_waiting && !stale_only) return Candidate{kYoungUnproven, std::get<1>(*waiting), std::get<1>(*waiting)};
    return std::nullopt;
}

// A peer with any unproven connection is not in use, nor one whose first idle connection served
// one request; with no idle connection every connection is busy. Otherwise only the kept-alive
// connection idle the longest is measured.
bool SlotTable::in_use(const Peer& p, Clock::time_point now) const {
    if (p.count == 0 || !p.waiting.empty()) return false;
    if (p.idle.empty()) return true;
    // Idle ones that served one request sort first; of the kept-alive ones, the first is the one idle the longest.
    const auto& [kept, order, id] = *p.idle.begin();
    return kept && now - slots_.at(id).active_at < kYoung;
}

// Rank 0 is always stale and rank 3 never; an idle candidate is stale once it went idle at least
// kYoung ago.
bool SlotTable::stale(const Candidate& c, Clock::time_point now) const {
    if (c.rank == kOldUnproven) return true;
    return c.rank != kYoungUnproven && now - slots_.at(c.id).active_at >= kYoung;
}

std::optional<SlotTable::Id> SlotTable::connection_victim(const Key& own, bool own_only, Clock::time_point now) const {
    const auto mine = peers_.find(own);
    auto own_victim = [&]() -> std::optional<Id> {
        if (mine == peers_.end()) return std::nullopt;
        const auto c = candidate(mine->second, now);
        if (!c) return std::nullopt;
        return c->id;
    };
    // Rule 1 for the per-peer cap: only the newcomer's own peer gives way, and no candidate there
    // means refusal.
    if (own_only) return own_victim();
    // The least a peer giving up a connection to another peer's newcomer holds, and the least it holds to give up
    // any of its candidates (below it, only stale ones).
    std::size_t floor = 1, any_from = 1;
    if (mine != peers_.end() && mine->second.count > 0) {
        const std::size_t holds = mine->second.count;
        // by_count_ sorts most first, so its first entry holds the largest count; a peer holding
        // as many as any other makes room from its own, and with no candidate there the newcomer
        // is refused.
        if (!by_count_.empty() && holds >= by_count_.begin()->first) return own_victim();
        // A peer holding one more than the newcomer's would only swap places with it, and its client would take
        // the next place the same way: peers holding about as many as each other do not churn each other, unless
        // the newcomer's peer uses all it holds and the other one holds some of its places unused.
        any_from = holds + 2;
        // Example: a peer in use holding 2 gets floor 3 and any_from 4, so peers holding 4 or more
        // give any candidate and peers holding 3 only a stale one; not in use, it takes only from
        // peers holding 4 or more. A peer holding none keeps both at 1: every other peer may give
        // way.
        floor = in_use(mine->second, now) ? holds + 1 : any_from;
    }
    // Levels are visited from the most held down to floor; upper_bound steps past the remaining
    // peers at this count to the next lower one.
    for (auto it = by_count_.begin(); it != by_count_.end() && it->first >= floor;
         it = by_count_.upper_bound({it->first, Key{}})) {
        // The only level below any_from is holds + 1, reached when the peer is in use, and it
        // offers only stale candidates.
        if (const auto c = level_candidate(it->first, it->first < any_from, now)) return c->id;
    }
    // Nobody else qualifies; the newcomer's peer gives up its connection idle the longest, if that is past kYoung:
    // a client whose every cut connection comes back at once then swaps its own at most once a second.
    if (mine == peers_.end() || mine->second.idle.empty()) return std::nullopt;
    // The first of the idle set, one-request ones before kept-alive ones; the age checked against
    // kYoung is since its admission.
    const Id longest = std::get<2>(*mine->second.idle.begin());
    if (now - slots_.at(longest).since < kYoung) return std::nullopt;
    return longest;
}

// Under the per-peer handshake cap the peer exists, as it holds at least one handshake: its oldest
// incomplete ClientHello goes first, then its oldest waiting for a second flight. Otherwise the
// first in the server-wide order gives way.
std::optional<SlotTable::Id> SlotTable::handshake_victim(const Key& own, bool own_only) const {
    if (own_only) {
        const Peer& p = peers_.at(own);
        if (!p.hello.empty()) return *p.hello.begin();
        if (!p.second_flight.empty()) return *p.second_flight.begin();
        return std::nullopt;
    }
    if (handshake_order_.empty()) return std::nullopt;
    return std::get<2>(*handshake_order_.begin());
}

// Example: a ClientHello still arriving sorts before any second flight; of peers holding 5 and 2
// handshakes, SIZE_MAX − 5 sorts first, so the bigger holder gives way first; the id then picks
// the oldest.
SlotTable::HandshakeKey SlotTable::handshake_key(Id id, Stage stage, std::size_t peer_handshakes) const {
    return {stage == Stage::handshake ? 0 : 1, SIZE_MAX - peer_handshakes, id};
}

SlotTable::Admission SlotTable::admit(const ip::address& peer, Stage first, Clock::time_point now) {
    Admission a;
    const Key key = peer_key(peer);

    // Every refusal is decided before anything is evicted: a refused newcomer costs nobody their slot.
    auto pit = peers_.find(key);
    const std::size_t mine = pit == peers_.end() ? 0 : pit->second.count;
    std::optional<Id> out;
    // Caps of 0 act as 1. A peer at its own cap displaces only its own; otherwise a full total
    // looks across peers. Either way, no victim means a refusal with id 0 and nothing evicted.
    if (mine >= std::max<std::size_t>(caps_.per_peer, 1)) {
        out = connection_victim(key, true, now);
        if (!out) return a;
    } else if (slots_.size() >= std::max<std::size_t>(caps_.connections, 1)) {
        out = connection_victim(key, false, now);
        if (!out) return a;
    }
    if (out) evict(*out, a);
    // Checked after the connection eviction, which may itself have taken a handshake and made
    // room.
    if (handshaking(first)) {
        // Some handshake is always there to give way when a handshake cap is full.
        pit = peers_.find(key);
        out.reset();
        const std::size_t my_handshakes = pit == peers_.end() ? 0 : pit->second.handshakes();
        if (my_handshakes >= std::max<std::size_t>(caps_.handshakes_per_peer, 1))
            out = handshake_victim(key, true);
        else if (handshakes_full())
            out = handshake_victim(key, false);
        // Unlike the connection caps, the handshake caps never refuse: with no victim found the
        // newcomer is admitted anyway.
        if (out) evict(*out, a);
    }

    const Id id = next_++;
    Slot& slot = slots_.emplace(id, Slot{key, first, now}).first->second;
    Peer& p = peers_[key];
    // The old counts are taken, and the peer unindexed, before anything changes: index entries and
    // handshake keys are found by these old values, and recount moves them to the new ones.
    const std::size_t old_count = p.count, old_handshakes = p.handshakes();
    unindex(key, p);
    ++p.count;
    enter_stage(id, slot, p);
    recount(key, p, old_count, old_handshakes);
    // Example: 90 of 100 connections and 1 of 4 for the peer give 0.9; a handshake also weighs
    // both handshake caps.
    double fill = std::max(share(slots_.size(), caps_.connections), share(p.count, caps_.per_peer));
    if (handshaking(first))
        fill = std::max({fill, share(handshaking_count_, caps_.handshakes),
                         share(p.handshakes(), caps_.handshakes_per_peer)});
    a.id = id;
    a.fill = std::min(fill, 1.0);
    return a;
}

bool SlotTable::advance(Id id, Stage to, Clock::time_point now) {
    auto it = slots_.find(id);
    // False only when the connection is gone: given way or released.
    if (it == slots_.end()) return false;
    Slot& slot = it->second;
    // A connection that left its peer's share keeps stage busy and sits in no stage set; a move to
    // its own stage changes nothing. Both report true.
    if (!slot.in_peer || to == slot.stage) return true;
    // Unproven stages only move forwards; a proven connection never becomes unproven again.
    if (unproven(to) && (!unproven(slot.stage) || static_cast<int>(to) < static_cast<int>(slot.stage))) return true;
    Peer& p = peers_.at(slot.key);
    const std::size_t old_handshakes = p.handshakes();
    unindex(slot.key, p);
    // leave_stage runs under the old stage and handshake count, which the stored keys were made
    // with.
    leave_stage(id, slot, p);
    slot.stage = to;
    // requests counts busy spells; the second makes the connection kept alive when it next goes
    // idle.
    if (to == Stage::busy) ++slot.requests;
    // active_at is what stale() and in_use() measure idleness from.
    if (to == Stage::idle) slot.active_at = now;
    enter_stage(id, slot, p);
    // The count is unchanged, so only the handshake keys may move.
    recount(slot.key, p, p.count, old_handshakes);
    return true;
}

void SlotTable::leave_peer(Id id) {
    auto it = slots_.find(id);
    if (it == slots_.end() || !it->second.in_peer) return;
    Slot& slot = it->second;
    Peer& p = peers_.at(slot.key);
    const std::size_t old_count = p.count, old_handshakes = p.handshakes();
    unindex(slot.key, p);
    leave_stage(id, slot, p);
    // Set to busy so it sits in no stage set and can never be chosen to give way; it stays in
    // slots_, and so in the total.
    slot.in_peer = false;
    slot.stage = Stage::busy;
    --p.count;
    recount(slot.key, p, old_count, old_handshakes);
    drop_peer_if_empty(slot.key);
}

void SlotTable::release(Id id) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    // Copied, as the slot is erased before the peer is dropped.
    const Key key = it->second.key;
    // A slot that left its peer is only erased from the total.
    if (it->second.in_peer) {
        Peer& p = peers_.at(key);
        const std::size_t old_count = p.count, old_handshakes = p.handshakes();
        unindex(key, p);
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
    // A slot outside its peer's share, or an unknown id, is measured by the total alone.
    if (it != slots_.end() && it->second.in_peer)
        f = std::max(f, share(peers_.at(it->second.key).count, caps_.per_peer));
    return std::min(f, 1.0);
}

std::size_t SlotTable::peer_count(const ip::address& peer) const {
    auto it = peers_.find(peer_key(peer));
    return it == peers_.end() ? 0 : it->second.count;
}

// Mirrors admit's rule 1. by_count_ is not empty when this is reached, as the peer holds at least
// one connection in its share.
bool SlotTable::displaces_own(const ip::address& peer) const {
    const std::size_t holds = peer_count(peer);
    if (holds >= std::max<std::size_t>(caps_.per_peer, 1)) return true;
    return holds > 0 && slots_.size() >= std::max<std::size_t>(caps_.connections, 1) &&
           holds >= by_count_.begin()->first;
}

void SlotTable::evict(Id id, Admission& a) {
    (unproven(slots_.at(id).stage) ? a.evicted : a.retired).push_back(id);
    release(id);
}

// A handshake's place in the order of giving way is keyed by its peer's handshake count after the change;
// recount moves the peer's other handshakes to the new count.
void SlotTable::enter_stage(Id id, Slot& slot, Peer& p) {
    // idle_order_ only grows, so idle_since orders connections by when they went idle, across all
    // peers.
    if (slot.stage == Stage::idle) slot.idle_since = idle_order_++;
    file(id, slot, p);
    if (handshaking(slot.stage)) {
        ++handshaking_count_;
        handshake_order_.insert(handshake_key(id, slot.stage, p.handshakes()));
    }
}

void SlotTable::file(Id id, const Slot& slot, Peer& p) {
    switch (slot.stage) {
        case Stage::handshake:
        case Stage::second_flight:
            (slot.stage == Stage::handshake ? p.hello : p.second_flight).insert(id);
            [[fallthrough]];
        case Stage::awaiting_head: p.waiting.insert(id); break;
        case Stage::busy: break;
        // requests changes only on entering busy and idle_since only on entering idle, so
        // leave_stage rebuilds the same key.
        case Stage::idle: p.idle.emplace(slot.kept(), slot.idle_since, id); break;
    }
}

void SlotTable::leave_stage(Id id, Slot& slot, Peer& p) {
    switch (slot.stage) {
        case Stage::handshake:
        case Stage::second_flight:
            // Erased before the id leaves hello or second_flight, so the count matches the one the
            // key was made with.
            handshake_order_.erase(handshake_key(id, slot.stage, p.handshakes()));
            (slot.stage == Stage::handshake ? p.hello : p.second_flight).erase(id);
            --handshaking_count_;
            [[fallthrough]];
        case Stage::awaiting_head: p.waiting.erase(id); break;
        case Stage::busy: break;
        case Stage::idle: p.idle.erase({slot.kept(), slot.idle_since, id}); break;
    }
}

void SlotTable::unindex(const Key& key, const Peer& p) {
    // Only each peer's first waiting and first idle entries are indexed, under its count; they
    // must be erased with the values they were made with, before the count or the sets change.
    if (!p.waiting.empty()) waiting_index_.erase({p.count, *p.waiting.begin(), key});
    if (!p.idle.empty()) idle_index_.erase({p.count, *p.idle.begin(), key});
}

void SlotTable::index(const Key& key, const Peer& p) {
    if (!p.waiting.empty()) waiting_index_.emplace(p.count, *p.waiting.begin(), key);
    if (!p.idle.empty()) idle_index_.emplace(p.count, *p.idle.begin(), key);
}

// Peers at count 0 stay out of by_count_. Every other handshake of the peer is rekeyed from the
// old count to the new one, so the order by the peer's handshake count stays current.
void SlotTable::recount(const Key& key, Peer& p, std::size_t old_count, std::size_t old_handshakes) {
    index(key, p);
    if (old_count != p.count) {
        if (old_count) by_count_.erase({old_count, key});
        if (p.count) by_count_.emplace(p.count, key);
    }
    const std::size_t now_handshakes = p.handshakes();
    if (old_handshakes == now_handshakes) return;
    for (const auto* ids : {&p.hello, &p.second_flight}) {
        const Stage stage = ids == &p.hello ? Stage::handshake : Stage::second_flight;
        for (Id id : *ids) {
            // The handshake that just entered is keyed by the new count already.
            if (handshake_order_.erase(handshake_key(id, stage, old_handshakes)))
                handshake_order_.insert(handshake_key(id, stage, now_handshakes));
        }
    }
}

void SlotTable::drop_peer_if_empty(const Key& key) {
    auto pit = peers_.find(key);
    // Only a peer holding no connection in its share is erased; slots that left its share do not
    // keep it.
    if (pit != peers_.end() && pit->second.count == 0) peers_.erase(pit);
}

void SlotTable::check_ForTest() const {
    auto fail = [](const char* what) { throw std::logic_error(std::string("SlotTable: ") + what); };
    // Rebuilds every peer from the slots in its share, then the indexes from the rebuilt peers,
    // and compares each with what is kept.
    std::map<Key, Peer> want;
    std::size_t in_handshake = 0;
    for (const auto& [id, slot] : slots_) {
        if (!slot.in_peer) continue;
        Peer& p = want[slot.key];
        ++p.count;
        if (handshaking(slot.stage)) ++in_handshake;
        file(id, slot, p);
    }
    if (in_handshake != handshaking_count_) fail("handshake count");
    if (want.size() != peers_.size()) fail("peers kept empty or missing");
    std::set<std::pair<std::size_t, Key>, std::greater<>> by_count;
    std::set<HandshakeKey> order;
    decltype(waiting_index_) waiting_index;
    decltype(idle_index_) idle_index;
    for (const auto& [key, p] : want) {
        auto it = peers_.find(key);
        if (it == peers_.end() || it->second.count != p.count || it->second.waiting != p.waiting ||
            it->second.hello != p.hello || it->second.second_flight != p.second_flight || it->second.idle != p.idle)
            fail("a peer's count or stages are not its slots'");
        by_count.emplace(p.count, key);
        if (!p.waiting.empty()) waiting_index.emplace(p.count, *p.waiting.begin(), key);
        if (!p.idle.empty()) idle_index.emplace(p.count, *p.idle.begin(), key);
        for (Id id : p.hello) order.insert(handshake_key(id, Stage::handshake, p.handshakes()));
        for (Id id : p.second_flight) order.insert(handshake_key(id, Stage::second_flight, p.handshakes()));
    }
    if (by_count != by_count_ || order != handshake_order_ || waiting_index != waiting_index_ ||
        idle_index != idle_index_)
        fail("an index does not match the peers");
}

TokenBucket& ConnectionRate::bucket(const ip::address& key, Clock::time_point now) {
    // Creates the peer's bucket on first sight from burst and rate at now; an existing bucket is
    // left as it is.
    return peers_.try_emplace(key, burst_, rate_, now).first->second;
}

bool ConnectionRate::allow(const ip::address& peer, Clock::time_point now) {
    // Sweeping only when the table has doubled spreads the cost: 3000 peers left set the next
    // sweep at 6000, never below 1024. Peers with held connections are kept, as due() and next()
    // need their buckets.
    if (peers_.size() >= sweep_at_) {
        std::erase_if(peers_,
                      [&](const auto& entry) { return entry.second.full(now) && !rooms_.contains(entry.first); });
        sweep_at_ = std::max<std::size_t>(1024, peers_.size() * 2);
    }
    const ip::address key = peer_key(peer);
    // Those already waiting go first.
    if (rooms_.contains(key)) return false;
    return bucket(key, now).take(now);
}

void ConnectionRate::give_back(const ip::address& peer, Clock::time_point now) {
    // A peer forgotten meanwhile gets nothing back, and no bucket is made for it.
    if (auto it = peers_.find(peer_key(peer)); it != peers_.end()) it->second.give(now);
}

bool ConnectionRate::hold(int fd, const ip::address& peer, unsigned short port, Clock::time_point now) {
    // Three limits: 64 held in all, 8 per peer, and the bucket's time to ahead + 1 tokens within
    // kHold; with 2 ahead, the time to three tokens must be at most 250 ms.
    if (held_ >= kHeldTotal) return false;
    const ip::address key = peer_key(peer);
    auto room = rooms_.find(key);
    const std::size_t ahead = room == rooms_.end() ? 0 : room->second.size();
    if (ahead >= kHeldPerPeer) return false;
    if (bucket(key, now).time_to(now, static_cast<double>(ahead + 1)) > kHold) return false;
    // It waits until now + kHold at most.
    rooms_[key].push_back(Held{fd, peer, port, now + kHold});
    ++held_;
    return true;
}

ConnectionRate::Due ConnectionRate::due(Clock::time_point now) {
    Due d;
    for (auto room = rooms_.begin(); room != rooms_.end();) {
        auto& queue = room->second;
        TokenBucket& b = bucket(room->first, now);
        // The deadline is tested first, so a late connection takes no token; only the front of
        // each room leaves, keeping each peer's order.
        while (!queue.empty() && (queue.front().until <= now || b.take(now))) {
            (queue.front().until <= now ? d.late : d.served).push_back(queue.front());
            queue.pop_front();
            --held_;
        }
        // A room is erased once empty, so none is kept empty.
        room = queue.empty() ? rooms_.erase(room) : std::next(room);
    }
    return d;
}

std::optional<ConnectionRate::Clock::time_point> ConnectionRate::next(Clock::time_point now) const {
    std::optional<Clock::time_point> at;
    for (const auto& [key, queue] : rooms_) {
        // Each room is non-empty and its peer keeps its bucket, so front() and at() are valid; its
        // turn is the earlier of its front's deadline and the time to one token.
        const auto turn = std::min(queue.front().until, now + peers_.at(key).time_to(now, 1));
        at = at ? std::min(*at, turn) : turn;
    }
    return at;
}

std::vector<ConnectionRate::Held> ConnectionRate::release_all() {
    std::vector<Held> all;
    // Per peer in key order, and in arrival order within a peer.
    for (auto& [key, queue] : rooms_) all.insert(all.end(), queue.begin(), queue.end());
    rooms_.clear();
    held_ = 0;
    return all;
}

void ConnectionRate::check_ForTest() const {
    std::size_t held = 0;
    for (const auto& [key, queue] : rooms_) {
        if (queue.empty() || !peers_.contains(key)) throw std::logic_error("ConnectionRate: a room is empty or lost");
        held += queue.size();
    }
    if (held != held_) throw std::logic_error("ConnectionRate: held count");
}

}  // namespace bm::net
