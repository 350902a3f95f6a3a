#pragma once
// HTTP/2 connections whose write waits for the peer to take it ("parked"), with what they made for the peer
// meanwhile: a peer that stops reading keeps its connection's write buffer and responses in memory for as long as
// the write may take. The server-wide budget for what parked connections hold, shared out fairly: one peer holds at
// most a quarter of it (a peer may always park one connection), and past the budget the peer holding the most
// gives way first, its connection whose write has waited longest (a reading peer's writes keep going out, so its
// waits stay short). Pure bookkeeping: the caller locks, and cuts the connections it is told to.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace bm::net {

class ParkedTable {
public:
    using Id = std::uint64_t;
    using Clock = std::chrono::steady_clock;

    struct Parking {
        Id id = 0;
        std::vector<Id> evicted;  // out of the table already (the newcomer among them, maybe); the caller cuts them
    };

    explicit ParkedTable(std::size_t capacity) : capacity_(capacity) {}

    // A connection of `peer` whose write has waited since `since` parks, holding `bytes`.
    Parking park(const boost::asio::ip::address& peer, Clock::time_point since, std::size_t bytes);
    // The write went out (the peer read), or the connection ended; nothing when it was evicted.
    void leave(Id id);

    std::size_t used() const { return used_; }
    std::size_t parked() const { return entries_.size(); }
    std::size_t peer_bytes(const boost::asio::ip::address& peer) const;

private:
    struct Entry {
        boost::asio::ip::address key;
        Clock::time_point since;
        std::size_t bytes;
    };
    struct Peer {
        std::size_t bytes = 0;
        std::set<std::pair<Clock::time_point, Id>> waiting;  // longest-waiting write first
    };

    void evict(Id id, std::vector<Id>& evicted);

    std::size_t capacity_;
    std::size_t used_ = 0;
    Id next_ = 1;
    std::map<Id, Entry> entries_;
    std::map<boost::asio::ip::address, Peer> peers_;
};

// The table as the connections share it, from any thread.
class ParkedWrites {
public:
    using Id = ParkedTable::Id;
    explicit ParkedWrites(std::size_t capacity) : table_(capacity) {}

    // Parks a connection. `cut` ends it when the budget evicts it (this newcomer's own included); it is called
    // outside the lock, on the calling thread, so it should hand the work to the connection's own executor.
    Id park(const boost::asio::ip::address& peer, ParkedTable::Clock::time_point since, std::size_t bytes,
            std::function<void()> cut);
    void leave(Id id);
    std::size_t used() const;

private:
    mutable std::mutex m_;
    ParkedTable table_;
    std::unordered_map<Id, std::function<void()>> cuts_;
};

}  // namespace bm::net
