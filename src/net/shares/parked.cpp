// The budget of parked HTTP/2 connections; no I/O here.
#include "net/shares/parked.hpp"

#include <algorithm>
#include <stdexcept>

#include "net/shares/peer_key.hpp"

namespace bm::net {
namespace ip = boost::asio::ip;

// The new entry is counted before any eviction, so it can itself be evicted and appear in
// p.evicted.
ParkedTable::Parking ParkedTable::park(const ip::address& peer, Clock::time_point since, std::size_t bytes) {
    Parking p;
    const ip::address key = peer_key(peer);
    p.id = next_++;
    entries_.emplace(p.id, Entry{key, since, bytes});
    waiting_[key].emplace(since, p.id);
    pool_.add(key, bytes);

    // The peer's own share first: a quarter of the budget, beyond its one connection.
    for (auto it = waiting_.find(key); it != waiting_.end() && pool_.over_share(key) && it->second.size() > 1;
         it = waiting_.find(key))
        evict(it->second.begin()->second, p.evicted);

    // Then the whole budget: the peer holding the most gives way, and of its connections the one waiting longest.
    // Between peers holding as much, the longest wait goes first.
    while (pool_.used() > pool_.capacity() && !waiting_.empty()) {
        // Picks the peer holding the most, by a linear scan; a tie goes to the peer whose earliest
        // (since, id) is smaller. Say A and B hold 30 each against a capacity of 50: the one that
        // parked first loses its oldest wait, leaving 30, under 50.
        auto most = waiting_.begin();
        for (auto it = std::next(waiting_.begin()); it != waiting_.end(); ++it) {
            const std::size_t a = pool_.held(it->first), b = pool_.held(most->first);
            if (a > b || (a == b && *it->second.begin() < *most->second.begin())) most = it;
        }
        evict(most->second.begin()->second, p.evicted);
    }
    return p;
}

// An id already evicted or never given is ignored, so leaving twice is harmless.
void ParkedTable::leave(Id id) {
    std::vector<Id> ignored;
    evict(id, ignored);
}

void ParkedTable::evict(Id id, std::vector<Id>& evicted) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    const Entry& e = it->second;
    auto wit = waiting_.find(e.key);
    // e refers into entries_, which is erased last so e stays valid up to there.
    wit->second.erase({e.since, id});
    if (wit->second.empty()) waiting_.erase(wit);
    pool_.give(e.key, e.bytes);
    entries_.erase(it);
    evicted.push_back(id);
}

std::size_t ParkedTable::peer_bytes(const ip::address& peer) const { return pool_.held(peer_key(peer)); }

void ParkedTable::check_ForTest() const {
    pool_.check_ForTest();
    QuarterPool<ip::address> sums(pool_.capacity());
    std::map<ip::address, Waiting> waits;
    for (const auto& [id, e] : entries_) {
        sums.add(e.key, e.bytes);
        waits[e.key].emplace(e.since, id);
    }
    if (sums.by_holder() != pool_.by_holder()) throw std::logic_error("ParkedTable: entries do not add up");
    if (waits != waiting_) throw std::logic_error("ParkedTable: waits are not the entries'");
    if (pool_.used() > pool_.capacity() && entries_.size() > 1)
        throw std::logic_error("ParkedTable: over the budget with more than one connection");
}

// Cleared after leaving, so a second reset or the destructor does nothing.
void ParkedWrites::Ticket::reset() {
    if (owner_ && id_) owner_->leave(id_, charged_);
    owner_ = nullptr;
    id_ = 0;
}

ParkedWrites::Ticket ParkedWrites::park(const ip::address& peer, ParkedTable::Clock::time_point since,
                                        std::size_t bytes, Ledger::Id charged, std::function<void()> cut) {
    std::vector<std::function<void()>> evicted;
    ParkedTable::Parking p;
    // The ledger is charged under its own lock before m_ is taken, so the two locks are never held
    // together. The parked size becomes the connection's whole cost: 4 KiB of buffers on a
    // connection charged 8 KiB transport and 48 KiB session parks 60 KiB.
    if (ledger_ && charged) {
        auto l = ledger_->lock();
        l->charge(charged, Ledger::Part::buffers, bytes);
        bytes = std::max(bytes, l->cost(charged));
    }
    {
        std::lock_guard<std::mutex> g(m_);
        p = table_.park(peer, since, bytes);
        // Stored before the evictions are collected, since the new entry may be among them and its
        // cut must then run.
        cuts_.emplace(p.id, std::move(cut));
        for (Id id : p.evicted) {
            auto it = cuts_.find(id);
            evicted.push_back(std::move(it->second));
            cuts_.erase(it);
        }
    }
    // Cuts run after m_ is released, so a cut that calls back into this object does not take m_
    // twice.
    for (auto& c : evicted) c();
    return Ticket(this, p.id, charged);
}

void ParkedWrites::leave(Id id, Ledger::Id charged) {
    std::function<void()> dropped;  // destroyed outside the lock
    {
        std::lock_guard<std::mutex> g(m_);
        table_.leave(id);
        if (auto it = cuts_.find(id); it != cuts_.end()) {
            dropped = std::move(it->second);
            cuts_.erase(it);
        }
    }
    // The buffers part is reset even when the entry was already evicted, so the ledger stops
    // counting the parked write either way.
    if (ledger_ && charged) ledger_->lock()->charge(charged, Ledger::Part::buffers, 0);
}

std::size_t ParkedWrites::used() const {
    std::lock_guard<std::mutex> g(m_);
    return table_.used();
}

}  // namespace bm::net
