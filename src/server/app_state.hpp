#pragma once
// The shared state of a running server. `AppState` is the handle every handler and task holds a copy of: eight
// shared members, so a copy costs eight reference increments and sees the same objects. `ServerState` is
// everything mutable, reachable only through the `state` lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/json.hpp"
#include "common/rate_window.hpp"
#include "connections/limits.hpp"
#include "connections/live.hpp"
#include "ice/settings.hpp"
#include "server/runtime.hpp"
#include "store/community_store.hpp"
#include "voice/registry.hpp"

namespace bm {

struct ServerState {
    CommunityStore store;
    LiveConnections live_connections;
    VoiceRegistry voice_registry;
    std::unordered_map<std::string, RateWindow> access_attempts;  // member id -> server-password attempts
    RateWindow upload_window;
    RateWindow gif_search_window;
    RateWindow password_check_window;
};

struct AppState {
    std::shared_ptr<ConnectionLimits> connection_limits;
    std::shared_ptr<const Json> config;  // the configuration file as read, read-only
    std::shared_ptr<const IceSettings> ice_settings;
    std::shared_ptr<const std::filesystem::path> data_dir;  // the configuration's folder; empty: working folder
    std::shared_ptr<PermitPool> image_jobs;                 // 1 permit, taken without waiting
    std::shared_ptr<PermitPool> password_checks;            // 2 permits, taken without waiting
    std::shared_ptr<std::atomic<bool>> shutting_down;       // set once by the shutdown signal, never reset
    std::shared_ptr<Guarded<ServerState>> state;            // the one asynchronous lock around ServerState
};

// A second handle on the same eight objects.
inline AppState clone_app_state(const AppState& app) { return app; }

// Builds the members in start-up order: relay settings, connection limits, the shutdown flag, the data folder,
// the two permit pools, the configuration, then the ServerState around the store.
AppState build_app_state(IceSettings ice_settings, Json config, std::filesystem::path data_dir, CommunityStore store);

}  // namespace bm
