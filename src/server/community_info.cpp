/*
 * Builds the public status document for GET /health from the configuration, the stored community
 * document and an online count, and sends it as compact JSON. The handler reads the values last
 * published to the summary instead of the live state, so a status request never waits on the state
 * lock.
 */
#include "server/community_info.hpp"

#include <set>
#include <string>

namespace bm {

Json community_info_document(const Json& config, const Json& document, std::size_t online_count) {
    const Json issuer = field_or_null(config, "issuer");
    // True only for a string issuer starting with "http:"; a missing or non-string issuer gives
    // false.
    const bool development = issuer.is_string() && issuer.get_ref<const std::string&>().starts_with("http:");
    Json branding;
    if (const Json* b = find_field(document, "branding")) branding = *b;
    else branding = Json{{"banner", nullptr}, {"icon", nullptr}};
    return Json{
        {"branding", std::move(branding)},
        {"development", development},
        {"id", field_or_null(document, "id")},
        {"implementation", kImplementation},
        {"issuer", issuer},
        {"name", field_or_null(document, "name")},
        {"onlineCount", online_count},
        {"passwordAccess", 1},
        {"protocol", 1},
        {"region", field_or_null(config, "region")},
        {"service", kServiceName},
        {"status", "ok"},
        {"version", kServerVersion},
    };
}

boost::asio::awaitable<HttpResponse> community_info(AppState app, HttpRequest&) {
    // The values published at the last swap and broadcast: the answer the lock would give, without queueing
    // behind every save waiting for it.
    const std::shared_ptr<const PublishedSummary::Values> published = app.summary->load();
    co_return json_response(
        200, dump_compact(community_info_document(*app.config, published->document, published->online_count)));
}

}  // namespace bm
