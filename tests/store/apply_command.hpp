#pragma once
// One command through the dispatcher and the store's one save, as a batch of one: what the commit does for a
// lone command, without the shared state around it.
#include <optional>
#include <span>
#include <string_view>

#include "domain/dispatch.hpp"
#include "store/community_store.hpp"
#include "store/internal/persist_batch.hpp"

namespace bm::test {

inline Result<std::optional<Json>> apply_command(CommunityStore& store, std::string_view actor,
                                                 const Command& command) {
    std::optional<Json> event;
    const StoreChange change = [&](Json& copy, EventLog& log) -> Status {
        const DispatchEnv env{*store.clock, *store.ids, store.events_index(), log};
        Result<std::optional<Json>> executed = execute_command(copy, actor, command, env);
        if (!executed) return std::move(executed).error();
        event = std::move(*executed);
        return success();
    };
    const HistoryUse history = command.info().appends_history ? HistoryUse::append_only : HistoryUse::any;
    Result<std::vector<Status>> saved = persist_batch(store, std::span<const StoreChange>(&change, 1), history);
    if (!saved) return std::move(saved).error();
    if (!saved->front()) return std::move(saved->front()).error();
    return event;
}

// A client's command object, typed by its "type".
inline Result<std::optional<Json>> apply_command(CommunityStore& store, std::string_view actor, const Json& command) {
    return apply_command(store, actor, client_command(command));
}

// One change as a batch of one.
inline Status persist_one(CommunityStore& store, const StoreChange& change, HistoryUse history) {
    Result<std::vector<Status>> saved = persist_batch(store, std::span<const StoreChange>(&change, 1), history);
    if (!saved) return std::move(saved).error();
    return std::move(saved->front());
}

}  // namespace bm::test
