#pragma once
// The listener's accept loop: takes connections from the listening socket's queue in small batches.
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bm::net {

struct AcceptRules {
    // Serves or refuses one accepted descriptor (non-blocking, close-on-exec), which it owns from then on; false
    // once the stop has begun.
    std::function<bool(int fd, const boost::asio::ip::tcp::endpoint& remote)> take;
    std::function<bool()> stopping;
    // How long accepting pauses when the system is out of descriptors or memory; a connection its client already
    // gave up (reset, aborted, refused) never pauses it.
    std::chrono::milliseconds out_of_resources_pause;
};

// Accepts until the stop has begun or the acceptor is closed. Runs on the acceptor's executor (a strand), whose
// thread turns to its other work (the connections it serves, their handshakes among them) between batches: a
// flood of connections reset at once delays what else runs there by one batch at most.
boost::asio::awaitable<void> accept_until_stopped(boost::asio::ip::tcp::acceptor& acceptor, AcceptRules rules);

}  // namespace bm::net
