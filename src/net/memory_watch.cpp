// Memory given back to the system.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/memory.hpp"
#include "net/internal/limits.hpp"

namespace bm::net {
using namespace std::chrono_literals;

namespace {
// Memory given back after this many connections closed within one look, or when resident memory stands this far
// above what the ledger of the open connections and the budgets account for.
constexpr std::size_t kTrimAfterCloses = 256;
constexpr std::size_t kMemorySlack = 64 * 1024 * 1024;
constexpr auto kMemoryLook = 5s;
}  // namespace

// Gives memory back to the system after connections closed in numbers, or when resident memory stands far
// above what the open connections and the budgets account for: after an attack the allocator would keep
// the pages its connections used for as long as the process lives.
boost::asio::awaitable<void> watch_memory(boost::asio::steady_timer& tick,
                                         std::function<std::optional<std::size_t>()> closed_since_look,
                                         std::function<std::size_t()> accounted) {
    const std::size_t baseline = resident_bytes();
    std::size_t after_last_trim = baseline;
    for (;;) {
        tick.expires_after(kMemoryLook);
        co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        const std::optional<std::size_t> closed = closed_since_look();
        if (!closed) break;
        const std::size_t rss = resident_bytes();
        const bool many_closed = *closed >= kTrimAfterCloses;
        const bool far_above = rss > baseline + accounted() + kMemorySlack && rss > after_last_trim + kMemorySlack / 4;
        if (!many_closed && !far_above) continue;
        return_free_memory();
        after_last_trim = resident_bytes();
    }
}

}  // namespace bm::net
