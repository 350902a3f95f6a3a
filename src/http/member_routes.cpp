// Leaving the community and the owner's management tickets.
#include <cstdint>
#include <limits>

#include "domain/tokens.hpp"
#include "http/api.hpp"
#include "http/internal/routes.hpp"
#include "server/snapshot.hpp"
#include "store/community_store.hpp"
#include "voice/broadcast.hpp"

namespace bm {

namespace {

// A management ticket is meant for one action right after the platform issued it.
constexpr std::int64_t kTicketWindowSeconds = 35;
constexpr std::size_t kMaxRenameBody = 1024;

HttpResponse ok_reply() { return json_response(200, dump_compact(Json{{"ok", true}})); }

Json* field_of(Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// iat must be a JSON integer within int64, not in the future and at most the window old.
bool ticket_is_fresh(const Json& claims, std::uint64_t now_seconds) {
    const Json* iat = find_field(claims, "iat");
    if (!iat || !iat->is_number_integer()) return false;
    std::int64_t issued;
    if (iat->is_number_unsigned()) {
        const auto u = iat->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        issued = static_cast<std::int64_t>(u);
    } else {
        issued = iat->get<std::int64_t>();
    }
    if (now_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    const auto now = static_cast<std::int64_t>(now_seconds);
    if (issued > now) return false;
    return issued >= now - kTicketWindowSeconds;
}

Json ownership_reply(const Json& document) {
    return Json{{"id", field_or_null(document, "id")},
                {"name", field_or_null(document, "name")},
                {"ownerId", field_or_null(document, "ownerId")}};
}

}  // namespace

boost::asio::awaitable<Result<HttpResponse>> leave_community(AppState app, std::string member_id) {
    const Clock& clock = api_clock(app);
    auto state = co_await app.state->lock();
    const Json& document = state->store.document;
    const Json* owner = find_field(document, "ownerId");
    if (owner && owner->is_string() && owner->get_ref<const std::string&>() == member_id)
        co_return Failure("Transfer ownership before leaving");

    Status saved = persist_document(state->store, [&](Json& copy) -> Status {
        if (Json* members = field_of(copy, "members"); members && members->is_array()) {
            Json kept = Json::array();
            for (Json& m : *members)
                if (str_field(m, "id") != member_id) kept.push_back(std::move(m));
            *members = std::move(kept);
        }
        if (Json* access = field_of(copy, "access")) {
            if (Json* approved = field_of(*access, "approved"); approved && approved->is_object())
                approved->erase(member_id);
        }
        if (const Json* transfer = find_field(copy, "transfer"); transfer && transfer->is_object()) {
            const Json* to = find_field(*transfer, "to");
            if (to && to->is_string() && to->get_ref<const std::string&>() == member_id) copy.erase("transfer");
        }
        Result<Json*> audit = state_array(copy, "audit");
        if (!audit) return std::move(audit).error();
        (*audit)->push_back(Json{{"action", "member.left"}, {"at", now_rfc3339(clock)}, {"userId", member_id}});
        return success();
    }, HistoryUse::append_only);
    if (!saved) co_return std::move(saved).error();

    for (const ConnectionId& id : connections_of_member(state->live_connections, member_id)) {
        state->live_connections.erase(id);
        leave_call(voice_scope(*state), id);
    }
    broadcast_snapshots(*state);
    co_return ok_reply();
}

boost::asio::awaitable<Result<HttpResponse>> platform_ownership(AppState app, std::string method, HeaderList headers,
                                                                std::string body) {
    Result<std::string> ticket = bearer_token(headers);
    if (!ticket) co_return std::move(ticket).error();
    const Json& config = *app.config;
    const Clock& clock = api_clock(app);
    const std::string audience = "brindlemoor-management:" + std::string(str_field(config, "id"));
    Result<Json> claims = verify_platform_ticket(config, *ticket, audience, clock);
    if (!claims) co_return std::move(claims).error();
    if (!ticket_is_fresh(*claims, clock.unix_seconds())) co_return Failure("Management ticket expired");
    const std::string_view wanted_scope = method == "POST" ? "owner:configure" : "owner:verify";
    if (str_field(*claims, "scope") != wanted_scope) co_return Failure("Invalid scope");

    auto state = co_await app.state->lock();
    if (!json_equal(field_or_null(state->store.document, "ownerId"), field_or_null(*claims, "sub")))
        co_return Failure("Owner verification failed");
    if (method == "POST") {
        if (body.size() > kMaxRenameBody) co_return Failure("Request too large");
        Result<Json> parsed = parse_json(body);
        if (!parsed) co_return std::move(parsed).error();
        Status renamed = apply_server_rename(state->store, *claims, *parsed);
        if (!renamed) co_return std::move(renamed).error();
        broadcast_snapshots(*state);
    }
    co_return json_response(200, dump_compact(ownership_reply(state->store.document)));
}

}  // namespace bm
