/*
 * Hands out the save order's turn by locking its async mutex: take waits for it, try_take returns
 * nothing when it is held.
 */
#include "store/save_order.hpp"

namespace bm {

boost::asio::awaitable<SaveOrder::Turn> SaveOrder::take() {
    AsyncMutex::Guard guard = co_await mutex_.lock();
    co_return Turn(this, std::move(guard));
}

std::optional<SaveOrder::Turn> SaveOrder::try_take() {
    std::optional<AsyncMutex::Guard> guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Turn(this, std::move(*guard));
}

}  // namespace bm
