#pragma once
// The wait that drives the graceful stop: Ctrl+C sets the shutting-down flag, and 1.1 seconds later (socket
// connections close at their next one-second tick meanwhile) the listener stops.
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace bm {

inline constexpr std::chrono::milliseconds kShutdownPause{1100};
inline constexpr std::chrono::milliseconds kTlsDrainLimit{10000};

class ShutdownSignal {
public:
    // Registers for the interrupt (and termination) signals at once.
    explicit ShutdownSignal(boost::asio::any_io_executor ex);

    // Waits for the interrupt (not at all when it could not be registered), sets the flag, pauses 1.1 seconds.
    boost::asio::awaitable<void> wait(std::shared_ptr<std::atomic<bool>> shutting_down);

private:
    boost::asio::signal_set signals_;
    bool registered_ = false;
};

}  // namespace bm
