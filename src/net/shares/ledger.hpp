#pragma once
// What every open connection costs, counted whole, per peer (an IPv4 address, an IPv6 /64) and in all: a fixed
// part for what it is (the socket and the connection's task, TLS state, an HTTP/2 session) and a variable part
// for what it holds (write buffers, frames queued for the peer, response bodies not yet sent). The budgets read
// their share from here, and the server acts in steps as the total rises towards the capacity, as proxies built
// for the open internet do:
//  - shrink: idle waits and new connections' deadlines shorten (scaled_deadline of the fill);
//  - pause: connections of peers above their fair share that read nothing get the small allowance of frames
//    before their reader pauses, and a short time for the write they wait on, so they are closed first;
//  - refuse: new connections from peers above their fair share are closed at accept (AcceptGate, which on the
//    plain road also rates such peers' new connections from the pause step).
// A peer's fair share is the capacity divided among the peers holding anything; a peer holding nothing is never
// above it. A peer whose connections were cut for not reading is remembered for a while: its new connections get
// the small allowance from their start.
//
// Pure bookkeeping without I/O; the caller locks and passes the time.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "net/shares/quarter_pool.hpp"

namespace bm::net {

// The fixed part, from heap profiles of many connections held open at once: plain HTTP/1.1 about 6 KiB (the socket,
// the connection's task and its slot); TLS about 12 KiB more (the library's state, which keeps no record buffers
// while idle); an HTTP/2 session about 47 KiB beyond its connection (nghttp2's session with its HPACK tables and
// frame buffer, 27 KiB; the reader's 16 KiB buffer in its frame; the tasks beside it). What a connection holds for
// its peer (write buffers, records sealed and not yet sent, queued frames) is charged while a write waits for it.
inline constexpr std::size_t kConnectionCost = 8 * 1024;  // socket, the connection's task and its slot
inline constexpr std::size_t kTlsCost = 16 * 1024;        // the library's state and the stream around it
inline constexpr std::size_t kH2SessionCost = 48 * 1024;  // the HTTP/2 session, its reader and its tasks
inline constexpr std::size_t kQueuedFrameCost = 512;      // one frame nghttp2 keeps queued for the peer
// What a connection that may carry requests (plain: from its accept; TLS: once its handshake is done) is charged
// besides until it shows that it takes its responses (its first answer sent whole, or its upgrade): what it would
// come to hold for a peer that does not read, an HTTP/2 session and one gathered write. Without it a burst of new
// connections is taken whole before any of their costs show.
inline constexpr std::size_t kUnprovenCost = kH2SessionCost + 64 * 1024;

class Ledger {
public:
    using Id = std::uint64_t;
    using Clock = std::chrono::steady_clock;
    using Key = boost::asio::ip::address;

    enum class Step { calm, shrink, pause, refuse };
    // What a connection is charged for; each part is set whole, replacing what it was.
    enum class Part { transport, session, buffers, unproven, count_ };

    struct Config {
        std::size_t capacity = 128 * 1024 * 1024;
        double shrink_at = 0.5;
        double pause_at = 0.75;
        double refuse_at = 0.9;
        Clock::duration remember_cut = std::chrono::seconds(10);
    };

    explicit Ledger(Config c) : config_(c), peers_(c.capacity) {}

    // A new connection of `peer`, charged `transport` bytes.
    Id open(const Key& peer, std::size_t transport);
    // Sets one part of a connection's cost; nothing for a connection already closed.
    void charge(Id id, Part part, std::size_t bytes);
    void close(Id id);

    Step step() const;
    // The total against the capacity, 0 to 1.
    double fill() const;
    std::size_t total() const { return peers_.used(); }
    std::size_t peer_bytes(const Key& peer) const;
    std::size_t fair_share() const;
    bool above_fair_share(const Key& peer) const;
    // Whether a new connection of `peer` is taken (false only at the refuse step, for peers above their share).
    bool admits(const Key& peer) const;
    // Whether `peer`'s connections that read nothing are paused and cut first: at the pause step, when the peer is
    // above its share.
    bool cut_first(const Key& peer) const;
    // Whether `peer`'s connections that read nothing get the small allowance: when they are cut first, and for a
    // while after one of its connections was cut for not reading.
    bool small_allowance(const Key& peer, Clock::time_point now) const;
    void cut_for_not_reading(const Key& peer, Clock::time_point now);

    // What one connection is charged in all; 0 once closed.
    std::size_t cost(Id id) const;
    std::size_t connections() const { return conns_.size(); }
    // The invariants: the parts of the connections add up to each peer's bytes, and those to the total.
    void check_ForTest() const;

private:
    struct Conn {
        Key key;
        std::array<std::size_t, static_cast<std::size_t>(Part::count_)> parts{};
    };

    Config config_;
    Id next_ = 1;
    std::unordered_map<Id, Conn> conns_;
    QuarterPool<Key> peers_;  // bytes per peer and in all
    std::map<Key, Clock::time_point> cut_;  // peers cut for not reading, and when
    std::size_t sweep_cut_at_ = 256;
};

}  // namespace bm::net
