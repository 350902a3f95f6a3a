// The budget of parked HTTP/2 connections; no I/O here.
#include "net/shares/parked.hpp"

#include "net/shares/peer_key.hpp"

namespace bm::net {
namespace ip = boost::asio::ip;

ParkedTable::Parking ParkedTable::park(const ip::address& peer, Clock::time_point since, std::size_t bytes) {
    Parking p;
    const ip::address key = peer_key(peer);
    p.id = next_++;
    entries_.emplace(p.id, Entry{key, since, bytes});
    Peer& mine = peers_[key];
    mine.bytes += bytes;
    mine.waiting.emplace(since, p.id);
    used_ += bytes;

    // The peer's own share first: a quarter of the budget, beyond its one connection.
    const std::size_t share = capacity_ / 4;
    for (auto it = peers_.find(key); it != peers_.end() && it->second.bytes > share && it->second.waiting.size() > 1;
         it = peers_.find(key))
        evict(it->second.waiting.begin()->second, p.evicted);

    // Then the whole budget: the peer holding the most gives way, and of its connections the one waiting longest.
    // Between peers holding as much, the longest wait goes first.
    while (used_ > capacity_ && !peers_.empty()) {
        auto most = peers_.begin();
        for (auto it = std::next(peers_.begin()); it != peers_.end(); ++it) {
            const auto& a = it->second;
            const auto& b = most->second;
            if (a.bytes > b.bytes || (a.bytes == b.bytes && *a.waiting.begin() < *b.waiting.begin())) most = it;
        }
        evict(most->second.waiting.begin()->second, p.evicted);
    }
    return p;
}

void ParkedTable::leave(Id id) {
    std::vector<Id> ignored;
    evict(id, ignored);
}

void ParkedTable::evict(Id id, std::vector<Id>& evicted) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    const Entry& e = it->second;
    auto pit = peers_.find(e.key);
    pit->second.bytes -= e.bytes;
    pit->second.waiting.erase({e.since, id});
    if (pit->second.waiting.empty()) peers_.erase(pit);
    used_ -= e.bytes;
    entries_.erase(it);
    evicted.push_back(id);
}

std::size_t ParkedTable::peer_bytes(const ip::address& peer) const {
    auto it = peers_.find(peer_key(peer));
    return it == peers_.end() ? 0 : it->second.bytes;
}

ParkedWrites::Id ParkedWrites::park(const ip::address& peer, ParkedTable::Clock::time_point since,
                                    std::size_t bytes, std::function<void()> cut) {
    std::vector<std::function<void()>> evicted;
    ParkedTable::Parking p;
    {
        std::lock_guard<std::mutex> g(m_);
        p = table_.park(peer, since, bytes);
        cuts_.emplace(p.id, std::move(cut));
        for (Id id : p.evicted) {
            auto it = cuts_.find(id);
            evicted.push_back(std::move(it->second));
            cuts_.erase(it);
        }
    }
    for (auto& c : evicted) c();
    return p.id;
}

void ParkedWrites::leave(Id id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard<std::mutex> g(m_);
    table_.leave(id);
    if (auto it = cuts_.find(id); it != cuts_.end()) {
        dropped = std::move(it->second);
        cuts_.erase(it);
    }
}

std::size_t ParkedWrites::used() const {
    std::lock_guard<std::mutex> g(m_);
    return table_.used();
}

}  // namespace bm::net
