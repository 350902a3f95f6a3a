/*
 * Publishes snapshots of the community document that other threads read without the state lock,
 * and assembles the shared server state. Each publisher builds a fresh immutable value and swaps
 * it in through an atomic shared pointer, so a reader holds one whole value. `build_app_state`
 * publishes the store's starting document once. It then installs a callback through which each
 * later document swap refreshes both the summary and the member list.
 */
#include "server/app_state.hpp"

#include <algorithm>
#include <functional>
#include <span>

#include "access/access.hpp"
#include "ice/ice_servers.hpp"
#include "server/commit.hpp"

namespace bm {

void PublishedSummary::publish_document(const Json& document) {
    auto values = std::make_shared<Values>();
    values->document = Json::object();
    for (const char* key : {"id", "name", "branding"})
        if (const Json* value = find_field(document, key)) values->document[key] = *value;
    // The online count is carried over from the current value; only `publish_online` changes it.
    values->online_count = values_.load()->online_count;
    values_.store(std::move(values));
}

void PublishedSummary::publish_online(std::size_t online_count) {
    const std::shared_ptr<const Values> current = values_.load();
    // An unchanged count returns early, without a copy or a swap.
    if (current->online_count == online_count) return;
    auto values = std::make_shared<Values>(*current);
    values->online_count = online_count;
    values_.store(std::move(values));
}

void PublishedMembers::publish(const Json& document) {
    const std::span<const Json> members = array_field(document, "members");
    // Members in good standing only: while a server password is set, the owner and the approved members.
    auto standing = [&document](const Json& member) -> const std::string* {
        const Json* id = find_field(member, "id");
        if (!id || !id->is_string() || !has_community_access(document, id->get_ref<const std::string&>()))
            return nullptr;
        return &id->get_ref<const std::string&>();
    };
    const std::shared_ptr<const Ids> current = ids_.load();
    // Most swaps change nobody's standing: compared first, without building anything.
    std::size_t seen = 0;
    bool same = true;
    for (const Json& member : members) {
        const std::string* id = standing(member);
        if (!id) continue;
        ++seen;
        if (!std::binary_search(current->begin(), current->end(), *id)) {
            same = false;
            break;
        }
    }
    // The set is unchanged when every id in good standing is already published and the count
    // matches. For example, with {a,b} published, members a,b return here; a alone gives a count
    // of 1, and a,c fails the lookup, so both rebuild.
    if (same && seen == current->size()) return;
    Ids ids;
    ids.reserve(members.size());
    for (const Json& member : members)
        if (const std::string* id = standing(member)) ids.push_back(*id);
    std::sort(ids.begin(), ids.end());
    // Sorting and removing repeats let `contains` and the comparison above use binary search.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    ids_.store(std::make_shared<const Ids>(std::move(ids)));
}

bool PublishedMembers::contains(std::string_view member_id) const {
    const std::shared_ptr<const Ids> ids = ids_.load();
    // `std::less<>` compares the view with the stored strings directly, without building a string.
    return std::binary_search(ids->begin(), ids->end(), member_id, std::less<>());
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
    // The store keeps a raw pointer; the clock stays alive through `app.clock`.
    store.clock = app.clock.get();
    auto summary = std::make_shared<PublishedSummary>();
    // Publishing before the callback is installed means readers see the starting document before
    // any swap.
    summary->publish_document(store.document());
    auto members = std::make_shared<PublishedMembers>();
    members->publish(store.document());
    store.published = [summary, members](const Json& document) {
        summary->publish_document(document);
        members->publish(document);
    };
    // The copy must happen here, before `summary` is moved into the ServerState below.
    app.summary = summary;
    app.members = std::move(members);
    // The store's saves are written on a thread of their own: no I/O thread waits on the disk, and no password or
    // image job delays a save.
    app.commits =
        std::make_shared<CommitQueue>(group_commit_batch_limit(), store.order, std::make_shared<SerialWorker>());
    ServerState state{std::move(store), {}, new_voice_registry(), {}, {}, {}, {}, app.clock.get(), std::move(summary)};
    // The relay issuer reads the same clock as every other time rule.
    state.voice_registry.issuer = std::make_shared<const IceIssuer>(IceIssuer::Options{}, nullptr, *app.clock);
    app.state = std::make_shared<Guarded<ServerState>>(std::move(state));
    return app;
}

}  // namespace bm
