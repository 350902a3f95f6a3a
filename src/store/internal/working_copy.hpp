#pragma once
// A batch's changes on its working copy, under the state lock and the save order's turn: the two ways a save is
// prepared. The document readers see stays as it is until the batch is settled.
#include <span>

#include "common/failure.hpp"
#include "store/community_store.hpp"

namespace bm {

// Appending changes on a working copy that owns only the keys they may alter (`keys`, one entry per change) and is
// lent the rest by the document; each refused change is undone by its mark. What they appended to the log and the
// history collections is split off into the prepared save.
Result<PreparedSave> prepare_appending(CommunityStore& store, std::span<const StoreChange> changes,
                                       std::span<const ChangeKeys> keys);
// A change that may do anything, on full copies of the document and the log.
PreparedSave prepare_whole(CommunityStore& store, const StoreChange& change);

// The store file's document and log in memory again; false when the file cannot be read or opened. Defined with
// the settle, which reads back a save memory could not take.
bool reload_from_file(CommunityStore& store);

}  // namespace bm
