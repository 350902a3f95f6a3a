#pragma once
// The connection slots of one server: how many connections are open in all and per peer, and how many are in
// their TLS handshake. A full cap does not turn the newcomer away while some connection can give way: the peer
// holding the most of that cap gives up one of its own, so that no set of peers can keep a newcomer out by
// holding places, whether they send nothing or one request now and then. Pure bookkeeping: the caller locks, and
// closes the connections it is told to.
//
// Which connection gives way when a cap is full:
//  1. A newcomer whose peer's share is full, or whose peer holds as many connections as any peer, makes room
//     from its own peer only.
//  2. Otherwise the place comes from the peer holding the most of that cap (connections, or handshakes in
//     progress); among peers holding as many, from the one whose candidate is oldest; a peer whose candidates
//     are all out of reach passes the turn to the next. For connections, only a peer holding at least two more
//     than the newcomer's (any, for a peer holding none) gives way: one more would only swap the two peers'
//     places, and the client that lost its place would take the next one the same way.
//  3. Of that peer: its oldest connection that has not proven itself (finished its handshake and its first
//     request head), else its idle connection that has served one request only, else its kept-alive connection
//     (one that served several), each idle the longest first, else its unproven connections younger than kYoung
//     (oldest first): a client's brand-new connection is not the first victim of a neighbour's churn behind the
//     same address, and a connection in use survives the neighbour's that are only held.
//  4. A peer in use (each connection of it busy, or kept alive and idle for less than kYoung) also takes a place
//     from a peer holding one more than it, when that peer has an unproven connection past kYoung or one idle for
//     longer: a client holding one kept-alive connection gets its second while peers holding two each fill the
//     cap, and peers whose connections served one request and sit idle cannot pass their shortage on so. When no
//     other peer qualifies, the newcomer's own peer gives up its connection idle the longest (when that is past
//     kYoung).
//  5. A connection with a request in flight and an admitted socket never give way; when nothing else is left, the
//     newcomer is refused.
//  6. For the handshake cap: handshakes whose ClientHello is not yet complete give way first, then those waiting
//     for the client's second flight; within each, the peer holding the most handshakes first, then the oldest.
//     So strangers holding half-sent ClientHellos from any number of addresses replace each other, never a slow
//     client whose ClientHello has arrived.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "net/shares/peer_key.hpp"
#include "net/shares/token_bucket.hpp"

namespace bm::net {

struct SlotCaps {
    std::size_t connections = 1;
    std::size_t per_peer = 1;
    std::size_t handshakes = 1;           // TLS handshakes in progress, server-wide
    std::size_t handshakes_per_peer = 1;  // of those, from one peer
};

// A wait at this fill of the caps (0 to 1): the full time up to half full, then shorter and shorter, a fifth of
// it at the cap. Deadlines of new connections and the idle waits between requests both scale so.
std::chrono::milliseconds scaled_deadline(std::chrono::milliseconds full, double fill);

class SlotTable {
public:
    using Id = std::uint64_t;
    using Clock = std::chrono::steady_clock;
    // The life of a connection as the caps see it: in its TLS handshake before its ClientHello is complete, in
    // its handshake waiting for the client's second flight, waiting for its first request head (all three
    // unproven), a request in flight (an HTTP/2 connection also while it sends a response), or idle between
    // requests.
    enum class Stage { handshake, second_flight, awaiting_head, busy, idle };
    // An unproven connection younger than this gives way only after its peer's idle ones.
    static constexpr std::chrono::milliseconds kYoung{1000};

    struct Admission {
        Id id = 0;                // 0: refused, nothing that could give way holds a cap it needs
        std::vector<Id> evicted;  // unproven: out of every count already; the caller cuts them
        std::vector<Id> retired;  // idle between requests: out of every count already; the caller ends them
        double fill = 0;          // how full the caps are with the newcomer in, 0 to 1
    };

    explicit SlotTable(SlotCaps caps) : caps_(caps) {}

    // A place for a new connection from `peer` at `now`, beginning at `first` (`handshake` on the TLS road).
    Admission admit(const boost::asio::ip::address& peer, Stage first, Clock::time_point now);
    // Moves a connection on at `now`: through the handshake to its first head, to a request in flight, between a
    // request in flight and idle. An unproven stage is never gone back to. False when it gave way meanwhile.
    bool advance(Id id, Stage to, Clock::time_point now);
    // The connection stays in the total but leaves its peer's share and can no longer give way (an admitted
    // member socket: behind a reverse proxy every member comes from one address, and member admission has caps
    // of its own).
    void leave_peer(Id id);
    // The connection ended; nothing when it gave way before.
    void release(Id id);
    // How full the caps that hold this connection are now (the total and its peer's share), 0 to 1.
    double fill(Id id) const;

    std::size_t open() const { return slots_.size(); }
    std::size_t handshakes() const { return handshaking_count_; }
    bool handshakes_full() const { return handshaking_count_ >= std::max<std::size_t>(caps_.handshakes, 1); }
    std::size_t peer_count(const boost::asio::ip::address& peer) const;
    // Whether a newcomer from `peer` could only take the place of one of its own (rule 1).
    bool displaces_own(const boost::asio::ip::address& peer) const;
    // The invariants: each peer's count and stage sets are its slots', the index by count and the handshakes'
    // order match the peers, and no peer is kept empty.
    void check_ForTest() const;

private:
    using Key = boost::asio::ip::address;
    struct Slot {
        Key key;
        Stage stage;
        Clock::time_point since;  // admitted
        bool in_peer = true;
        std::uint64_t idle_since = 0;  // order of going idle, while idle
        std::uint32_t requests = 0;    // times it had a request in flight (an HTTP/2 connection: busy spells)
        Clock::time_point active_at{};  // when it last went idle
        bool kept() const { return requests > 1; }
    };
    // An idle connection's place among its peer's: those that served one request before those kept alive, each
    // idle the longest first.
    using IdleKey = std::tuple<bool, std::uint64_t, Id>;
    // What a peer would give up for the connection cap (rule 3): by rank, then age or order of going idle.
    struct Candidate {
        int rank;
        std::uint64_t order;
        Id id;
        bool operator<(const Candidate& o) const { return std::tie(rank, order) < std::tie(o.rank, o.order); }
    };
    struct Peer {
        std::size_t count = 0;
        std::set<Id> waiting;                                // not proven, oldest first
        std::set<Id> hello;                                  // in the handshake, ClientHello not complete
        std::set<Id> second_flight;                          // in the handshake, ClientHello complete
        std::set<IdleKey> idle;                              // idle between requests, in the order they give way
        std::size_t handshakes() const { return hello.size() + second_flight.size(); }
    };
    // The handshake cap's order of giving way: ClientHello not complete first, then the peer holding the most
    // handshakes (as SIZE_MAX minus its count), then the oldest.
    using HandshakeKey = std::tuple<int, std::size_t, Id>;

    std::optional<Id> connection_victim(const Key& own, bool own_only, Clock::time_point now) const;
    std::optional<Id> handshake_victim(const Key& own, bool own_only) const;
    std::optional<Candidate> candidate(const Peer& p, Clock::time_point now) const;
    // The first candidate among the peers holding `level` (the least of their candidate()s); with `stale_only`,
    // the first that is stale.
    std::optional<Candidate> level_candidate(std::size_t level, bool stale_only, Clock::time_point now) const;
    // Whether the peer uses every connection it holds (rule 4); false for a peer holding none.
    bool in_use(const Peer& p, Clock::time_point now) const;
    // Whether the candidate would give way to a peer in use holding one less.
    bool stale(const Candidate& c, Clock::time_point now) const;
    void evict(Id id, Admission& a);
    void leave_stage(Id id, Slot& slot, Peer& p);
    void enter_stage(Id id, Slot& slot, Peer& p);
    // Files the slot in its peer's set for its stage.
    static void file(Id id, const Slot& slot, Peer& p);
    // Takes the peer out of the candidates' indexes before a change, and files it again after.
    void unindex(const Key& key, const Peer& p);
    void index(const Key& key, const Peer& p);
    void recount(const Key& key, Peer& p, std::size_t old_count, std::size_t old_handshakes);
    void drop_peer_if_empty(const Key& key);
    HandshakeKey handshake_key(Id id, Stage stage, std::size_t peer_handshakes) const;

    SlotCaps caps_;
    Id next_ = 1;
    std::uint64_t idle_order_ = 1;
    std::size_t handshaking_count_ = 0;
    std::unordered_map<Id, Slot> slots_;
    std::map<Key, Peer> peers_;
    // Peers by how many connections they hold in their share, most first.
    std::set<std::pair<std::size_t, Key>, std::greater<>> by_count_;
    // Every handshake in progress, in the order they give way to a newcomer (rule 6).
    std::set<HandshakeKey> handshake_order_;
    // Each peer's oldest unproven connection and its first idle one to give way, by the peer's count: the
    // candidates of all peers holding as many are found without looking at each of them.
    std::set<std::tuple<std::size_t, Id, Key>> waiting_index_;
    std::set<std::tuple<std::size_t, IdleKey, Key>> idle_index_;
};

// New connections each peer may open: a burst, then so many a second; refused ones cost nothing. Peers that have
// their whole burst again are forgotten, so the table stays as small as the peers connecting now. A connection
// past the rate whose turn comes within kHold waits for it in a small room, behind the peer's others: behind an
// address whose neighbour keeps spending the address's rate, a client's new connection is served in its turn.
class ConnectionRate {
public:
    using Clock = std::chrono::steady_clock;
    // A connection waiting for its turn: its descriptor, where it came from, and until when it waits at most.
    struct Held {
        int fd = -1;
        boost::asio::ip::address peer;
        unsigned short port = 0;
        Clock::time_point until;
    };
    struct Due {
        std::vector<Held> served;  // their turn came (their token is taken)
        std::vector<Held> late;    // waited kHold in vain
    };
    static constexpr std::size_t kHeldPerPeer = 8;
    static constexpr std::size_t kHeldTotal = 64;
    // Only a turn this close is waited for: a flood far past its rate is still reset at once.
    static constexpr std::chrono::milliseconds kHold{250};

    ConnectionRate(double burst, double per_second) : burst_(burst), rate_(per_second) {}
    // One new connection from `peer` at `now`; false past its rate (and while some of the peer's wait their turn).
    bool allow(const boost::asio::ip::address& peer, Clock::time_point now);
    // A connection of `peer` proved itself (its TLS handshake completed): it does not count against the rate.
    void give_back(const boost::asio::ip::address& peer, Clock::time_point now);
    // Keeps a connection refused by allow() until its turn, when the room has a place for it and its turn comes
    // within kHold; false: nothing was kept.
    bool hold(int fd, const boost::asio::ip::address& peer, unsigned short port, Clock::time_point now);
    // Takes out the held connections whose turn has come and those that waited too long.
    Due due(Clock::time_point now);
    // When the next held connection's turn comes or its wait ends; empty while none is held.
    std::optional<Clock::time_point> next(Clock::time_point now) const;
    // Every held connection, taken out (the stop).
    std::vector<Held> release_all();
    std::size_t peers() const { return peers_.size(); }
    std::size_t held() const { return held_; }
    // The invariants: the held count is the rooms', no room is empty, and each room's peer has its bucket.
    void check_ForTest() const;

private:
    TokenBucket& bucket(const boost::asio::ip::address& key, Clock::time_point now);

    double burst_;
    double rate_;
    std::map<boost::asio::ip::address, TokenBucket> peers_;
    std::map<boost::asio::ip::address, std::deque<Held>> rooms_;
    std::size_t held_ = 0;
    std::size_t sweep_at_ = 1024;
};

}  // namespace bm::net
