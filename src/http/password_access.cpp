// The server password: members present it once to be approved; the owner sets, changes or clears it.
#include <cstdint>
#include <limits>
#include <optional>

#include "access/access.hpp"
#include "http/api.hpp"
#include "http/internal/routes.hpp"
#include "access/password_jobs.hpp"
#include "domain/document.hpp"
#include "server/commit.hpp"

namespace bm {

namespace {

constexpr std::size_t kMaxPasswordBytes = 512;
constexpr std::size_t kMinPasswordChars = 8;
constexpr std::size_t kMaxPasswordChars = 128;
constexpr std::uint64_t kAttemptWindowSeconds = 60;
constexpr std::uint32_t kMemberAttempts = 5;
constexpr std::size_t kMaxAttemptWindows = 4096;
constexpr std::uint32_t kServerAttempts = 60;

const char* const kTryAgainInAMinute = "Try again in one minute.";

HttpResponse ok_reply() { return json_response(200, dump_compact(Json{{"ok", true}})); }

// The password of the body: non-empty text, or "" for anything else.
std::string submitted_password(const Json& body) {
    const Json* password = find_field(body, "password");
    if (password && password->is_string()) return password->get<std::string>();
    return {};
}

std::string stored_password_hash(const Json& document) {
    const Json* access = find_field(document, "access");
    return std::string(access ? str_field(*access, "passwordHash") : std::string_view());
}

// Both attempt windows, in order; a refusal as its reply. Every attempt that reaches the member's window counts.
// The owner's own password changes stay out of the server-wide window: strangers filling it with wrong passwords
// must not lock the owner out of changing the password (the owner's own window still applies).
std::optional<HttpResponse> count_attempt(ServerState& state, const std::string& member_id, bool owner_change,
                                          std::uint64_t now) {
    std::erase_if(state.access_attempts,
                  [&](const auto& entry) { return window_over(entry.second, now, kAttemptWindowSeconds); });
    if (state.access_attempts.size() >= kMaxAttemptWindows && !state.access_attempts.contains(member_id))
        return json_error(429, kTryAgainInAMinute);
    RateWindow& own = state.access_attempts.try_emplace(member_id, RateWindow{now, 0}).first->second;
    if (!take_below_limit(own, now, kAttemptWindowSeconds, kMemberAttempts)) return json_error(429, kTryAgainInAMinute);
    if (!owner_change && !take_below_limit(state.password_check_window, now, kAttemptWindowSeconds, kServerAttempts))
        return json_error(429, "Server busy. Try again in one minute.");
    return std::nullopt;
}

// Who may change the password: the owner. The command reads the ownership again when it is committed, after the
// revision the job ran against, with sentences that say what changed meanwhile ("Access changed. Try again.",
// "Owner changed"). An approval has no condition of its own: a member who already passes the gate is answered
// before any attempt is counted.
RouteRule password_rule(bool change, const std::string& member_id) {
    RouteRule rule;
    if (!change) return rule;
    rule.early = [member_id](const Json& document) -> Status {
        if (!is_owner(document, member_id)) return Failure("Owner required");
        return success();
    };
    return rule;
}

}  // namespace

boost::asio::awaitable<Result<HttpResponse>> server_password_access(AppState app, std::string member_id, bool change,
                                                                    std::string body) {
    Result<Json> parsed = parse_json(body);
    if (!parsed) co_return std::move(parsed).error();
    std::string password = submitted_password(*parsed);
    if (password.size() > kMaxPasswordBytes) co_return Failure("Password too long");
    const Clock& clock = api_clock(app);

    const RouteRule rule = password_rule(change, member_id);
    std::string stored_hash;
    std::uint64_t revision = 0;
    {
        auto state = co_await app.state->lock();
        const Json& document = state->store.document();
        if (Status allowed = check_rule_early(document, member_id, rule); !allowed) co_return std::move(allowed).error();
        if (!change) {
            if (has_community_access(document, member_id)) co_return ok_reply();
            if (password.empty()) co_return json_error(401, "Enter the server password.");
        } else {
            const Json* given = find_field(*parsed, "password");
            if (!given || !given->is_string()) co_return Failure("Password required");
            const std::size_t chars = count_code_points(password);
            if (!password.empty() && (chars < kMinPasswordChars || chars > kMaxPasswordChars))
                co_return Failure("Use 8–128 characters");
        }
        if (auto refused = count_attempt(*state, member_id, change, clock.unix_seconds()))
            co_return std::move(*refused);
        stored_hash = stored_password_hash(document);
        revision = access_revision(document);
    }

    // Without the lock: hashing takes a tenth of a second and must hold up nobody.
    PasswordJob job{change ? PasswordJobMode::hash : PasswordJobMode::verify, std::move(password),
                    change ? std::string() : std::move(stored_hash)};
    auto started = start_password_job(*app.password_checks, std::move(job));
    std::optional<Result<PasswordJobResult>> outcome = co_await std::move(started);
    if (!outcome) co_return json_error(429, "Server busy. Try again shortly.");
    if (!*outcome) co_return std::move(*outcome).error();
    const PasswordJobResult result = std::move(**outcome);
    if (!change && result.kind != PasswordJobResult::Kind::matched)
        co_return json_error(403, "Incorrect server password.");

    // The revision read before the job, and the ownership for a change, are checked again by the command.
    Command command = change ? change_password_command(result.phc, revision) : approve_access_command(revision);
    QueuedCommit queued{ruled_request(std::move(member_id), std::move(command), rule), nullptr};
    auto saved = co_await commit_queued(app, std::move(queued));
    if (!saved) co_return std::move(saved).error();
    co_return ok_reply();
}

}  // namespace bm
