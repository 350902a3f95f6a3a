// The server password: members present it once to be approved; the owner sets, changes or clears it.
#include <cstdint>
#include <limits>
#include <optional>

#include "access/access.hpp"
#include "http/api.hpp"
#include "http/internal/routes.hpp"
#include "access/password_jobs.hpp"
#include "server/snapshot.hpp"
#include "store/community_store.hpp"
#include "voice/commands.hpp"

namespace bm {

namespace {

constexpr std::size_t kMaxPasswordBytes = 512;
constexpr std::size_t kMinPasswordChars = 8;
constexpr std::size_t kMaxPasswordChars = 128;
constexpr std::uint64_t kAttemptWindowSeconds = 60;
constexpr std::uint32_t kMemberAttempts = 5;
constexpr std::size_t kMaxAttemptWindows = 4096;
constexpr std::uint32_t kServerAttempts = 60;
constexpr std::size_t kMaxApprovals = 10000;

const char* const kTryAgainInAMinute = "Try again in one minute.";
const char* const kInvalidAccessState = "Invalid access state";

HttpResponse ok_reply() { return json_response(200, dump_compact(Json{{"ok", true}})); }

// The password of the body: non-empty text, or "" for anything else.
std::string submitted_password(const Json& body) {
    const Json* password = find_field(body, "password");
    if (password && password->is_string()) return password->get<std::string>();
    return {};
}

// The access record's revision: a non-negative integer, anything else 0.
std::uint64_t access_revision(const Json& document) {
    const Json* access = find_field(document, "access");
    const Json* revision = access ? find_field(*access, "revision") : nullptr;
    if (!revision) return 0;
    return non_negative_integer(*revision).value_or(0);
}

std::string stored_password_hash(const Json& document) {
    const Json* access = find_field(document, "access");
    return std::string(access ? str_field(*access, "passwordHash") : std::string_view());
}

bool is_owner(const Json& document, std::string_view member_id) {
    const Json* owner = find_field(document, "ownerId");
    return owner && owner->is_string() && owner->get_ref<const std::string&>() == member_id;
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

// The change applied to the copy of the document once the job has ended.
Status record_access(Json& copy, const std::string& member_id, bool change, const PasswordJobResult& job,
                     std::uint64_t revision, const Clock& clock) {
    if (change) {
        // A revision that cannot grow any more would let an old approval come back: refuse instead.
        if (revision == std::numeric_limits<std::uint64_t>::max()) return Failure(kInvalidAccessState);
        copy["access"] = Json{{"approved", Json::object()}, {"passwordHash", job.phc}, {"revision", revision + 1}};
        Result<Json*> audit = state_array(copy, "audit");
        if (!audit) return std::move(audit).error();
        (*audit)->push_back(
            Json{{"action", "server.password.changed"}, {"at", now_rfc3339(clock)}, {"userId", member_id}});
        return success();
    }
    if (!copy.is_object() || !copy.contains("access") || !copy["access"].is_object())
        return Failure(kInvalidAccessState);
    Json& approved = copy["access"]["approved"];
    if (!approved.is_object()) return Failure(kInvalidAccessState);
    if (approved.size() >= kMaxApprovals && !approved.contains(member_id)) return Failure("Access list full");
    approved[member_id] = true;
    return success();
}

}  // namespace

boost::asio::awaitable<Result<HttpResponse>> server_password_access(AppState app, std::string member_id, bool change,
                                                                    std::string body) {
    Result<Json> parsed = parse_json(body);
    if (!parsed) co_return std::move(parsed).error();
    std::string password = submitted_password(*parsed);
    if (password.size() > kMaxPasswordBytes) co_return Failure("Password too long");
    const Clock& clock = api_clock(app);

    std::string stored_hash;
    std::uint64_t revision = 0;
    {
        auto state = co_await app.state->lock();
        const Json& document = state->store.document;
        if (!change) {
            if (has_community_access(document, member_id)) co_return ok_reply();
            if (password.empty()) co_return json_error(401, "Enter the server password.");
        } else {
            if (!is_owner(document, member_id)) co_return Failure("Owner required");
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

    auto state = co_await app.state->lock();
    // The answer was computed against the password of that revision; a change meanwhile makes it worthless.
    if (access_revision(state->store.document) != revision) co_return Failure("Access changed. Try again.");
    if (change && !is_owner(state->store.document, member_id)) co_return Failure("Owner changed");
    Status saved = persist_document(state->store, [&](Json& copy) {
        return record_access(copy, member_id, change, result, revision, clock);
    });
    if (!saved) co_return std::move(saved).error();
    if (change) {
        expire_relay_access(voice_scope(*state));
        broadcast_snapshots(*state);
    }
    co_return ok_reply();
}

}  // namespace bm
