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

#include "net/shares/ledger.hpp"
#include "net/shares/locked.hpp"
#include "net/shares/quarter_pool.hpp"

namespace bm::net {

class ParkedTable {
public:
    using Id = std::uint64_t;
    using Clock = std::chrono::steady_clock;

    struct Parking {
        Id id = 0;
        std::vector<Id> evicted;  // out of the table already (the newcomer among them, maybe); the caller cuts them
    };

    explicit ParkedTable(std::size_t capacity) : pool_(capacity) {}

    // A connection of `peer` whose write has waited since `since` parks, holding `bytes`.
    Parking park(const boost::asio::ip::address& peer, Clock::time_point since, std::size_t bytes);
    // The write went out (the peer read), or the connection ended; nothing when it was evicted.
    void leave(Id id);

    std::size_t used() const { return pool_.used(); }
    std::size_t parked() const { return entries_.size(); }
    std::size_t peer_bytes(const boost::asio::ip::address& peer) const;
    // The invariants: the entries add up to each peer's bytes and to the total, each peer's waits are its
    // entries', and the total is within the budget unless one connection alone is over it.
    void check_ForTest() const;

private:
    struct Entry {
        boost::asio::ip::address key;
        Clock::time_point since;
        std::size_t bytes;
    };
    using Waiting = std::set<std::pair<Clock::time_point, Id>>;  // longest-waiting write first

    void evict(Id id, std::vector<Id>& evicted);

    QuarterPool<boost::asio::ip::address> pool_;
    Id next_ = 1;
    std::map<Id, Entry> entries_;
    std::map<boost::asio::ip::address, Waiting> waiting_;
};

// The table as the connections share it, from any thread. What a parked connection holds is charged to it in
// the ledger while it is parked, and the budget counts the connection's whole cost from the ledger: so neither
// misses the TLS state, the HTTP/2 session or the frames the other sees.
class ParkedWrites {
public:
    using Id = ParkedTable::Id;
    ParkedWrites(std::size_t capacity, Locked<Ledger>* ledger = nullptr) : ledger_(ledger), table_(capacity) {}

    // A connection's place in the budget, given back on destruction (a place the budget evicted is gone already).
    class Ticket {
    public:
        Ticket() = default;
        Ticket(ParkedWrites* owner, Id id, Ledger::Id charged) : owner_(owner), id_(id), charged_(charged) {}
        Ticket(Ticket&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), id_(std::exchange(o.id_, 0)), charged_(o.charged_) {}
        Ticket& operator=(Ticket&& o) noexcept {
            if (this != &o) {
                reset();
                owner_ = std::exchange(o.owner_, nullptr);
                id_ = std::exchange(o.id_, 0);
                charged_ = o.charged_;
            }
            return *this;
        }
        ~Ticket() { reset(); }
        explicit operator bool() const { return id_ != 0; }
        void reset();

    private:
        ParkedWrites* owner_ = nullptr;
        Id id_ = 0;
        Ledger::Id charged_ = 0;
    };

    // Parks a connection holding `bytes` for its peer (`charged`: its place in the ledger, 0 for none; the
    // connection's whole cost there, its fixed part with these bytes, is what it holds in the budget). `cut` ends
    // it when the budget evicts it (this newcomer's own included); it is called outside the lock, on the calling thread, so it should hand
    // the work to the connection's own executor.
    Ticket park(const boost::asio::ip::address& peer, ParkedTable::Clock::time_point since, std::size_t bytes,
                Ledger::Id charged, std::function<void()> cut);
    std::size_t used() const;

private:
    void leave(Id id, Ledger::Id charged);

    Locked<Ledger>* ledger_;
    mutable std::mutex m_;
    ParkedTable table_;
    std::unordered_map<Id, std::function<void()>> cuts_;
};

}  // namespace bm::net
