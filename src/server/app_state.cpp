#include "server/app_state.hpp"

#include "ice/ice_servers.hpp"

namespace bm {

AppState build_app_state(IceSettings ice_settings, Json config, std::filesystem::path data_dir, CommunityStore store,
                         std::shared_ptr<const Clock> clock) {
    AppState app;
    app.clock = std::move(clock);
    app.ice_settings = std::make_shared<const IceSettings>(std::move(ice_settings));
    app.connection_limits = new_connection_limits(*app.clock);
    app.shutting_down = std::make_shared<std::atomic<bool>>(false);
    app.data_dir = std::make_shared<const std::filesystem::path>(std::move(data_dir));
    app.image_jobs = std::make_shared<PermitPool>(1);
    app.password_checks = std::make_shared<PermitPool>(2);
    app.config = std::make_shared<const Json>(std::move(config));
    store.clock = app.clock.get();
    ServerState state{std::move(store), {}, new_voice_registry(), {}, {}, {}, {}, app.clock.get()};
    state.voice_registry.issuer = std::make_shared<const IceIssuer>(IceIssuer::Options{}, nullptr, *app.clock);
    app.state = std::make_shared<Guarded<ServerState>>(std::move(state));
    return app;
}

}  // namespace bm
