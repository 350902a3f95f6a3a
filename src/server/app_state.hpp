#pragma once
// The shared state of a running server. `AppState` is the handle every handler and task holds a copy of: fourteen
// shared members, so a copy costs fourteen reference increments and sees the same objects. `ServerState` is
// everything mutable, reachable only through the `state` lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/rate_window.hpp"
#include "connections/limits.hpp"
#include "connections/live.hpp"
#include "ice/settings.hpp"
#include "runtime/runtime.hpp"
#include "store/community_store.hpp"
#include "voice/broadcast.hpp"
#include "voice/registry.hpp"

namespace bm {

// What GET /health shows of the community, published where it changes so that /health never waits behind the
// saves queued on the state lock: the document's id, name and branding by every swap of the document, the
// number of distinct online members by every snapshot broadcast (which follows each change of the live
// connections). Both are published under the state lock, so one published value is one consistent moment.
class PublishedSummary {
public:
    struct Values {
        Json document;  // the document's "id", "name" and "branding" keys, those it has
        std::size_t online_count = 0;
    };

    void publish_document(const Json& document);
    void publish_online(std::size_t online_count);
    std::shared_ptr<const Values> load() const { return values_.load(); }

private:
    std::atomic<std::shared_ptr<const Values>> values_{std::make_shared<const Values>()};
};

// The ids of the community's members in good standing (with community access: the owner and, while a server
// password is set, the approved members), published by every swap of the document (under the state lock), so the
// transport can ask whether a session token's subject may draw on the members' body reserve without waiting for
// that lock.
class PublishedMembers {
public:
    void publish(const Json& document);
    bool contains(std::string_view member_id) const;

private:
    using Ids = std::vector<std::string>;  // sorted, each once
    std::atomic<std::shared_ptr<const Ids>> ids_{std::make_shared<const Ids>()};
};

class CommitQueue;

struct ServerState {
    CommunityStore store;
    LiveConnections live_connections;
    VoiceRegistry voice_registry;
    std::unordered_map<std::string, RateWindow> access_attempts;  // member id -> server-password attempts
    RateWindow upload_window;
    RateWindow gif_search_window;
    RateWindow password_check_window;
    const Clock* clock;                         // the AppState's clock, for the rules that run under the lock
    std::shared_ptr<PublishedSummary> summary;  // the AppState's
};

struct AppState {
    std::shared_ptr<ConnectionLimits> connection_limits;
    std::shared_ptr<const Json> config;  // the configuration file as read, read-only
    std::shared_ptr<const IceSettings> ice_settings;
    std::shared_ptr<const std::filesystem::path> data_dir;  // the configuration's folder; empty: working folder
    std::shared_ptr<PermitPool> image_jobs;                 // 1 permit, taken without waiting
    std::shared_ptr<AsyncMutex> files_lock;                 // /files requests one at a time
    std::shared_ptr<PermitPool> password_checks;            // 2 permits, taken without waiting
    std::shared_ptr<std::atomic<bool>> shutting_down;       // set once by the shutdown signal, never reset
    std::shared_ptr<Guarded<ServerState>> state;            // the one asynchronous lock around ServerState
    std::shared_ptr<const PublishedSummary> summary;        // read without the lock
    std::shared_ptr<const PublishedMembers> members;        // read without the lock
    std::shared_ptr<CommitQueue> commits;                   // changes waiting for the save order, and its writer
    // The running socket connection tasks, which the stop wakes all at once and waits for.
    std::shared_ptr<RunningSockets> sockets = std::make_shared<RunningSockets>();
    // The one clock every time rule reads (snapshots, the connection tick, limits, the store, voice).
    std::shared_ptr<const Clock> clock;
};

// The parts of the locked state the voice rules work on.
inline VoiceScope voice_scope(ServerState& state) {
    return VoiceScope{state.store.document(), state.live_connections, state.voice_registry, *state.clock};
}

// A second handle on the same shared objects.
inline AppState clone_app_state(const AppState& app) { return app; }

// The one way to build the shared state, for the server and its tests alike: every member is set. Builds them in
// start-up order: the clock, relay settings, connection limits, the shutdown flag, the data folder, the two permit
// pools, the configuration, the published summary and members, the commit queue with the store's writer thread,
// then the ServerState around the store. The limits, the store, the voice rules and the relay issuer all read
// `clock` (serve hands in the system clock, tests their own).
AppState build_app_state(IceSettings ice_settings, Json config, std::filesystem::path data_dir, CommunityStore store,
                         std::shared_ptr<const Clock> clock);

// A clock that outlives every state built on it (the process's, or a test's) as the factory takes it.
inline std::shared_ptr<const Clock> unowned_clock(const Clock& clock) {
    return std::shared_ptr<const Clock>(&clock, [](const Clock*) {});
}

}  // namespace bm
