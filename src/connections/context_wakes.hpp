#pragma once
// Wake-ups of many connections on one I/O context, handed over together.
//
// A fan-out under the state lock makes hundreds of queues non-empty at once, and each queue wakes its writer.
// Posted one by one, every wake-up is a handler and a hand-over to the writer's thread; gathered, the thread is
// handed one handler per burst of wake-ups, whichever thread made them, and runs them all.
#include <functional>

#include <boost/asio/any_io_executor.hpp>

namespace bm {

// A waker for OutboundReceiver::set_waker: runs `wake` on the I/O context of `ex`, gathered with the other
// wake-ups of that context waiting at the time. `wake` runs in that context but not necessarily on `ex` (a
// strand, say): it dispatches to `ex` itself what must run there. It must not block.
std::function<void()> context_waker(const boost::asio::any_io_executor& ex, std::function<void()> wake);

}  // namespace bm
