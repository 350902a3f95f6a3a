#pragma once
// The wait that drives the graceful stop: Ctrl+C (or SIGTERM) sets the shutting-down flag and wakes every socket
// connection at once; each sends its 1001 close frame, and once all of them are done (or a bounded wait ran out)
// the listener stops.
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace bm {

class RunningSockets;

// How long the stop waits for the socket connections' close handshakes before the listener stops anyway.
inline constexpr std::chrono::milliseconds kSocketCloseLimit{3000};
inline constexpr std::chrono::milliseconds kTlsDrainLimit{10000};

// Sets the flag, wakes every socket connection and waits until each has sent its close frame and had its
// reply, or until `limit` has passed.
boost::asio::awaitable<void> close_sockets(std::shared_ptr<std::atomic<bool>> shutting_down,
                                           std::shared_ptr<RunningSockets> sockets, std::chrono::milliseconds limit);

class ShutdownSignal {
public:
    // Registers for the interrupt (and termination) signals at once.
    explicit ShutdownSignal(boost::asio::any_io_executor ex);

    // Waits for the interrupt (not at all when it could not be registered), then closes the socket connections
    // as `close_sockets` does.
    boost::asio::awaitable<void> wait(std::shared_ptr<std::atomic<bool>> shutting_down,
                                      std::shared_ptr<RunningSockets> sockets);

private:
    boost::asio::signal_set signals_;
    bool registered_ = false;
};

}  // namespace bm
