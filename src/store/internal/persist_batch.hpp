#pragma once
// The whole save on one call, for the store's own synchronous saves (start-up) and for tests and benchmarks: it
// takes the save order's turn without waiting (a save in flight elsewhere fails it) and runs the three steps.
#include <span>
#include <vector>

#include "common/failure.hpp"
#include "store/community_store.hpp"

namespace bm {

Result<std::vector<Status>> persist_batch(CommunityStore& store, std::span<const StoreChange> changes,
                                          HistoryUse history, std::span<const ChangeKeys> keys = {});

}  // namespace bm
