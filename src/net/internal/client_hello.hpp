#pragma once
// The wait for a whole ClientHello before the TLS library is given a connection.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/failure.hpp"

namespace bm::net {

// Waits, peeking without taking anything off the socket, until the whole ClientHello has arrived; refuses one
// declared over 16 KiB. Anything that is not a ClientHello is left for the TLS library to refuse.
boost::asio::awaitable<Status> await_client_hello(boost::asio::ip::tcp::socket& sock);

}  // namespace bm::net
