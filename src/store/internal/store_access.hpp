#pragma once
// The store's own way to its document, log and index, for the save's steps and the start-up path: everyone else
// reads them through the store's const accessors.
#include "common/json.hpp"
#include "domain/event_index.hpp"
#include "domain/event_log.hpp"
#include "store/community_store.hpp"

namespace bm {

struct StoreAccess {
    static Json& document(CommunityStore& store) { return store.document_; }
    static const Json& document(const CommunityStore& store) { return store.document_; }
    static EventLog& log(CommunityStore& store) { return store.event_log_; }
    static const EventLog& log(const CommunityStore& store) { return store.event_log_; }
    static EventIndex& index(CommunityStore& store) { return store.events_index_; }
    static const EventIndex& index(const CommunityStore& store) { return store.events_index_; }
};

}  // namespace bm
