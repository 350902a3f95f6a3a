/*
 * Maps a peer address to the key its shares count under: IPv4 as is, IPv4-mapped IPv6 as its IPv4
 * address, other IPv6 by its /64 prefix.
 */
#include "net/shares/peer_key.hpp"

#include <algorithm>

namespace bm::net {
namespace ip = boost::asio::ip;

ip::address peer_key(const ip::address& peer) {
    if (!peer.is_v6()) return peer;
    const ip::address_v6 v6 = peer.to_v6();
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
    ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return ip::address_v6(bytes);
}

}  // namespace bm::net
