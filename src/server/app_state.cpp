#include "server/app_state.hpp"

#include "ice/ice_servers.hpp"
#include "server/commit.hpp"

namespace bm {

void PublishedSummary::publish_document(const Json& document) {
    auto values = std::make_shared<Values>();
    values->document = Json::object();
    for (const char* key : {"id", "name", "branding"})
        if (const Json* value = find_field(document, key)) values->document[key] = *value;
    values->online_count = values_.load()->online_count;
    values_.store(std::move(values));
}

void PublishedSummary::publish_online(std::size_t online_count) {
    const std::shared_ptr<const Values> current = values_.load();
    if (current->online_count == online_count) return;
    auto values = std::make_shared<Values>(*current);
    values->online_count = online_count;
    values_.store(std::move(values));
}

AppState build_app_state(IceSettings ice_settings, Json config, std::filesystem::path data_dir, CommunityStore store,
                         std::shared_ptr<const Clock> clock) {
    AppState app;
    app.clock = std::move(clock);
    app.ice_settings = std::make_shared<const IceSettings>(std::move(ice_settings));
    app.connection_limits = new_connection_limits(*app.clock);
    app.shutting_down = std::make_shared<std::atomic<bool>>(false);
    app.data_dir = std::make_shared<const std::filesystem::path>(std::move(data_dir));
    app.image_jobs = std::make_shared<PermitPool>(1);
    app.files_lock = std::make_shared<AsyncMutex>();
    app.password_checks = std::make_shared<PermitPool>(2);
    app.config = std::make_shared<const Json>(std::move(config));
    store.clock = app.clock.get();
    auto summary = std::make_shared<PublishedSummary>();
    summary->publish_document(store.document);
    store.published = [summary](const Json& document) { summary->publish_document(document); };
    app.summary = summary;
    // The store's saves are written on a thread of their own: no I/O thread waits on the disk, and no password or
    // image job delays a save.
    app.commits =
        std::make_shared<CommitQueue>(group_commit_batch_limit(), store.order, std::make_shared<SerialWorker>());
    ServerState state{std::move(store), {}, new_voice_registry(), {}, {}, {}, {}, app.clock.get(), std::move(summary)};
    state.voice_registry.issuer = std::make_shared<const IceIssuer>(IceIssuer::Options{}, nullptr, *app.clock);
    app.state = std::make_shared<Guarded<ServerState>>(std::move(state));
    return app;
}

}  // namespace bm
