#pragma once
// The connection slots of one server: how many connections are open in all and per peer, and how many are in
// their TLS handshake. A full cap does not turn the newcomer away while some connection has not yet proven
// anything (finished its TLS handshake and its first request head): the oldest such connection gives up its
// slot, so clients that connect and send nothing cannot keep everybody else out. Pure bookkeeping: the caller
// locks, and closes the connections it is told to.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace bm::net {

// The address a peer is counted under for every per-address share: an IPv6 peer by its /64 (one host is
// commonly given a whole /64 and may use any address in it), an IPv4-mapped IPv6 peer as its IPv4 address.
boost::asio::ip::address peer_key(const boost::asio::ip::address& peer);

struct SlotCaps {
    std::size_t connections = 1;
    std::size_t per_peer = 1;
    std::size_t handshakes = 1;           // TLS handshakes in progress, server-wide
    std::size_t handshakes_per_peer = 1;  // of those, from one peer
};

// The deadline for a new connection's handshake and first head at this fill of the caps (0 to 1): the full time
// up to half full, then shorter and shorter, a fifth of it at the cap.
std::chrono::milliseconds scaled_deadline(std::chrono::milliseconds full, double fill);

class SlotTable {
public:
    using Id = std::uint64_t;
    // The life of a connection as the caps see it; only `proven` connections keep their slot when it is wanted.
    enum class Stage { handshake, awaiting_head, proven };

    struct Admission {
        Id id = 0;                // 0: refused, every cap it would need is held by proven connections
        std::vector<Id> evicted;  // out of every count already; the caller closes them
        double fill = 0;          // how full the caps are with the newcomer in, 0 to 1
    };

    explicit SlotTable(SlotCaps caps) : caps_(caps) {}

    // A place for a new connection from `peer`, beginning at `first` (`handshake` on the TLS road).
    Admission admit(const boost::asio::ip::address& peer, Stage first);
    // Moves a connection on to a later stage. False when it was evicted meanwhile.
    bool advance(Id id, Stage to);
    // The connection stays in the total but leaves its peer's share (an admitted member socket: behind a reverse
    // proxy every member comes from one address, and member admission has caps of its own).
    void leave_peer(Id id);
    // The connection ended; nothing when it was evicted before.
    void release(Id id);

    std::size_t open() const { return slots_.size(); }
    std::size_t handshakes() const { return handshaking_.size(); }
    std::size_t peer_count(const boost::asio::ip::address& peer) const;

private:
    struct Slot {
        boost::asio::ip::address key;
        Stage stage;
        bool in_peer = true;
    };
    struct Peer {
        std::size_t count = 0;
        std::set<Id> waiting;      // not proven, oldest first
        std::set<Id> handshaking;  // in the handshake, oldest first
    };

    void evict(Id id, std::vector<Id>& evicted);
    void leave_stage(Id id, Slot& slot);
    void drop_peer_if_empty(const boost::asio::ip::address& key);

    SlotCaps caps_;
    Id next_ = 1;
    std::unordered_map<Id, Slot> slots_;
    std::set<Id> waiting_;      // not proven, oldest first
    std::set<Id> handshaking_;  // in the handshake, oldest first
    std::map<boost::asio::ip::address, Peer> peers_;
};

}  // namespace bm::net
