// Leaving the community and the owner's management tickets.
#include <cstdint>
#include <functional>
#include <limits>

#include "domain/tokens.hpp"
#include "http/api.hpp"
#include "http/internal/routes.hpp"
#include "server/commit.hpp"

namespace bm {

namespace {

// A management ticket is meant for one action right after the platform issued it.
constexpr std::int64_t kTicketWindowSeconds = 35;
constexpr std::size_t kMaxRenameBody = 1024;

HttpResponse ok_reply() { return json_response(200, dump_compact(Json{{"ok", true}})); }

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
    QueuedCommit queued{CommitRequest{std::move(member_id), leave_command()}, nullptr};
    auto left = co_await commit_queued(app, std::move(queued));
    if (!left) co_return std::move(left).error();
    co_return ok_reply();
}

// g++ 12 takes the frame allocation of the coroutines awaited here, once inlined, for a mismatched new and delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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

    const Json owner = field_or_null(*claims, "sub");
    const std::string subject(str_field(*claims, "sub"));
    const RouteRule owner_rule{CommitGate::none, [owner](const Json& document) -> Status {
                                   if (!json_equal(field_or_null(document, "ownerId"), owner))
                                       return Failure("Owner verification failed");
                                   return success();
                               }};
    if (method != "POST") {
        auto state = co_await app.state->lock();
        if (Status checked = check_rule(state->store.document(), subject, owner_rule); !checked)
            co_return std::move(checked).error();
        co_return json_response(200, dump_compact(ownership_reply(state->store.document())));
    }
    // The owner check comes before the body's; the rename reads it again on the document it meets in the queue.
    auto checking = check_early(app, subject, owner_rule);
    if (Status checked = co_await std::move(checking); !checked) co_return std::move(checked).error();
    if (body.size() > kMaxRenameBody) co_return Failure("Request too large");
    Result<Json> parsed = parse_json(body);
    if (!parsed) co_return std::move(parsed).error();
    // On behalf of the ticket's subject, whatever the body holds: the rename rules decide.
    CommitRequest request = ruled_request(subject, rename_server_command(*parsed), owner_rule);
    // Built from the saved document, by whoever holds the lock then: the reply owns what it writes to.
    auto reply_body = std::make_shared<Json>();
    auto reply = [reply_body](ServerState& state, const Result<CommitOutcome>& result) {
        if (result) *reply_body = ownership_reply(state.store.document());
    };
    QueuedCommit queued{std::move(request), std::move(reply)};
    auto renamed = co_await commit_queued(app, std::move(queued));
    if (!renamed) co_return std::move(renamed).error();
    co_return json_response(200, dump_compact(*reply_body));
}
#pragma GCC diagnostic pop

}  // namespace bm
