#pragma once
// Start-up normalisation of a loaded community document: the shape check and the repairs that every later
// writer relies on. The store runs it as one copy-on-write change (normalize_document).
#include "common/failure.hpp"
#include "common/json.hpp"

namespace bm {

// Requires the five collections to be arrays ("Invalid state collection: {key}", first failing key in
// rooms, members, roles, events, audit order), gives roles without a position the position index + 1 and
// without a colour the default colour, and appends the built-in @everyone role when no role has its id.
// Never creates a missing collection.
Status normalize_document_shape(Json& document);

}  // namespace bm
