#pragma once
// The key every per-peer share is counted under.
#include <boost/asio/ip/address.hpp>

namespace bm::net {

// The address a peer is counted under for every per-address share: an IPv6 peer by its /64 (one host is
// commonly given a whole /64 and may use any address in it), an IPv4-mapped IPv6 peer as its IPv4 address.
boost::asio::ip::address peer_key(const boost::asio::ip::address& peer);

}  // namespace bm::net
