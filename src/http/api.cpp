/*
 * Routes each API request through a fixed table of rows tried in order. route_api walks kRoutes
 * and authenticates the session, then passes the access gate, once each, at the first row whose
 * level needs them. The first row whose path test holds then takes the request. A path test may
 * store parsed parameters in the RouteCall, and that row's handler moves them into its domain
 * function. The method is checked only after a path matches: a row with a method refusal ends the
 * search, and a row without one lets later rows try.
 */
#include "http/api.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "domain/tokens.hpp"
#include "http/internal/routes.hpp"
#include "files/files.hpp"
#include "images/image_routes.hpp"
#include "server/commit.hpp"

namespace bm {

namespace {

// Shared by several rows, so every refused method answers with the same sentence.
const char* const kUnsupportedMethod = "Unsupported method";
const char* const kNotFound = "Not found";

// Each byte must be 0x20 to 0x7e or a tab; empty text passes, since all_of holds on an empty
// range.
bool is_visible_ascii_or_tab(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t'; });
}

// Reads the bearer token and verifies it against the configuration at the shared clock's current
// time; either failure is returned unchanged.
boost::asio::awaitable<Result<ApiCaller>> authenticate(const AppState& app, const HeaderList& headers) {
    Result<std::string> token = bearer_token(headers);
    if (!token) co_return std::move(token).error();
    Result<SessionIdentity> identity = verify_session_token(*app.config, *token, api_clock(app));
    if (!identity) co_return std::move(identity).error();
    // The caller is the profile's "id" field plus the token's expiry, which image changes later
    // clamp and pass on.
    co_return ApiCaller{std::string(str_field(identity->profile, "id")), identity->expires};
}

}  // namespace

// All routes read time through the shared state's clock, so a test clock set in AppState governs
// token expiry and the GIF search window alike.
const Clock& api_clock(const AppState& app) { return *app.clock; }

Result<std::string> bearer_token(const HeaderList& headers) {
    const Failure refused("Community access required");
    // Only the first header whose name equals "authorization" exactly is examined; a second one is
    // ignored.
    auto it = std::find_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == "authorization"; });
    if (it == headers.end()) return refused;
    const std::string_view value = it->second;
    const std::optional<std::string_view> token = bearer_credential(value);
    // The whole header value must be printable even when a credential was parsed from it, and both
    // failures give the same refusal.
    if (!is_visible_ascii_or_tab(value) || !token) return refused;
    return std::string(*token);
}

HttpResponse json_error(int status, std::string_view message) {
    return json_response(status, dump_compact(Json{{"error", message}}));
}

namespace {

// What a route's handler receives: the request, the caller once authenticated, and the parameters its row parsed
// from the path.
struct RouteCall {
    // The request is moved into the handler whole, so after dispatch route_api must not touch it
    // again.
    ApiRequest request;
    ApiCaller caller;
    // Filled by the stored-image, image-change and files path tests respectively; each is set only
    // when its row's test ran and held.
    std::optional<StoredPath> stored;
    std::optional<ChangeTarget> change;
    std::optional<FilesPath> files;
    // Points at the single GifSearch owned by handle_api; it is set for every call.
    const GifSearch* gif = nullptr;
};

// What a row asks before its handler runs. The levels rise down the table: session authentication happens once,
// before the first row that needs it is even tested, and the access gate likewise.
enum class RouteAuth {
    none,             // no token (the stored images), or the route reads its own ticket (ownership)
    after_method,     // session authentication once path and method matched (leaving)
    session,          // session authentication before the path test
    session_and_gate, // session authentication and the access gate before the path test
};

using RouteHandler = boost::asio::awaitable<Result<HttpResponse>> (*)(RouteCall);

// One row of the route table: which methods it accepts, how it refuses others, what authentication
// it needs, how it recognises its path and what it runs.
struct Route {
    const char* methods;       // space-separated methods the row takes; empty: any
    const char* method_error;  // the refusal of another method; nullptr: another method goes on to the next row
    RouteAuth auth;
    bool (*matches)(RouteCall& call);  // the path test, which fills in the row's parameters
    RouteHandler handler;
};

// Walks the space-separated list word by word; for "GET HEAD" and "HEAD", "GET" fails, the prefix
// "GET " is dropped, and the last word "HEAD" matches.
bool method_in(std::string_view methods, std::string_view method) {
    if (methods.empty()) return true;
    while (!methods.empty()) {
        const std::size_t space = methods.find(' ');
        if (methods.substr(0, space) == method) return true;
        if (space == std::string_view::npos) break;
        methods.remove_prefix(space + 1);
    }
    return false;
}

boost::asio::awaitable<Result<HttpResponse>> leave_route(RouteCall call) {
    auto leave = leave_community(std::move(call.request.state), std::move(call.caller.member_id));
    co_return co_await std::move(leave);
}

boost::asio::awaitable<Result<HttpResponse>> ownership_route(RouteCall call) {
    auto ownership = platform_ownership(std::move(call.request.state), std::move(call.request.method),
                                        std::move(call.request.headers), std::move(call.request.body));
    co_return co_await std::move(ownership);
}

boost::asio::awaitable<Result<HttpResponse>> stored_image_route(RouteCall call) {
    // The path test already filled `stored` before this row was chosen, so the dereference is
    // reached only with a value.
    auto served = serve_stored(std::move(call.request.state), std::move(call.request.method), std::move(*call.stored));
    co_return co_await std::move(served);
}

boost::asio::awaitable<Result<HttpResponse>> access_route(RouteCall call) {
    // Bodies over 2048 bytes are refused before the access logic sees them; the same handler
    // serves both paths, and the flag tells a password change from a plain access request.
    if (call.request.body.size() > 2048) co_return Failure("Invalid access request");
    const bool change = call.request.path == "/access/password";
    auto access = server_password_access(std::move(call.request.state), std::move(call.caller.member_id), change,
                                         std::move(call.request.body));
    co_return co_await std::move(access);
}

boost::asio::awaitable<Result<HttpResponse>> files_route(RouteCall call) {
    // Every method reaches handle_files, because this row accepts any, and it sorts out methods
    // and unusable paths itself.
    auto files = handle_files(std::move(call.request.state), std::move(call.caller.member_id),
                              std::move(call.request.method), std::move(*call.files), std::move(call.request.body));
    co_return co_await std::move(files);
}

boost::asio::awaitable<Result<HttpResponse>> gif_search_route(RouteCall call) {
    auto search = call.gif->search(std::move(call.request.state), std::move(call.caller.member_id),
                                   std::move(call.request.query));
    co_return co_await std::move(search);
}

boost::asio::awaitable<Result<HttpResponse>> image_change_route(RouteCall call) {
    // token_expiry is unsigned; values above the int64 maximum are clamped first, so 2^64-1
    // becomes 2^63-1 rather than wrapping negative.
    const auto expiry = static_cast<std::int64_t>(
        std::min<std::uint64_t>(call.caller.token_expiry, std::numeric_limits<std::int64_t>::max()));
    auto change = change_image(std::move(call.request.state), std::move(call.caller.member_id), expiry,
                               std::move(call.request.method), std::move(*call.change),
                               std::move(call.request.headers), std::move(call.request.body), kImageJobWait);
    co_return co_await std::move(change);
}

boost::asio::awaitable<Result<HttpResponse>> not_found_route(RouteCall) { co_return Failure(kNotFound); }

// The route table, tried in this order; the first row whose path test holds takes the request, and only then is
// its method checked.
const Route kRoutes[] = {
    {"POST", kUnsupportedMethod, RouteAuth::after_method,
     [](RouteCall& c) { return c.request.path == "/membership/leave"; }, leave_route},
    {"GET POST", kUnsupportedMethod, RouteAuth::none,
     [](RouteCall& c) { return c.request.path == "/platform/ownership"; }, ownership_route},
    {"GET HEAD", kUnsupportedMethod, RouteAuth::none,
     [](RouteCall& c) { return (c.stored = parse_stored_path(c.request.path)).has_value(); }, stored_image_route},
    {"POST", "Invalid access request", RouteAuth::session,
     [](RouteCall& c) { return c.request.path == "/access/password" || c.request.path == "/access"; }, access_route},
    {"", nullptr, RouteAuth::session_and_gate,
     [](RouteCall& c) {
         // Only the prefix test decides the match, and parse_files_path always yields a value; an
         // unusable path still belongs to this row and is refused inside handle_files.
         if (!is_files_path(c.request.path)) return false;
         c.files = parse_files_path(c.request.path);
         return true;
     },
     files_route},
    {"GET", nullptr, RouteAuth::session_and_gate,
     [](RouteCall& c) { return c.request.path == "/expressions/search"; }, gif_search_route},
    {"PUT DELETE", kUnsupportedMethod, RouteAuth::session_and_gate,
     [](RouteCall& c) { return (c.change = parse_change_path(c.request.path)).has_value(); }, image_change_route},
    {"", nullptr, RouteAuth::session_and_gate, [](RouteCall&) { return true; }, not_found_route},
};

}  // namespace

// g++ 12 takes the frame allocation of the handlers awaited here, once inlined, for a mismatched new and delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<HttpResponse>> route_api(ApiRequest request, const GifSearch& gif) {
    RouteCall call{std::move(request), {}, std::nullopt, std::nullopt, std::nullopt, &gif};
    bool authenticated = false;
    bool gated = false;
    for (const Route& route : kRoutes) {
        // The first three rows need no session, so an unknown path with no valid token fails
        // authentication here before the catch-all row is reached.
        if (route.auth >= RouteAuth::session && !authenticated) {
            Result<ApiCaller> caller = co_await authenticate(call.request.state, call.request.headers);
            if (!caller) co_return std::move(caller).error();
            call.caller = std::move(*caller);
            authenticated = true;
        }
        if (route.auth == RouteAuth::session_and_gate && !gated) {
            // The gate runs against the member authenticated just above, because every gated row
            // also ranks above session.
            Status gate = co_await check_access_gate(call.request.state, call.caller.member_id);
            if (!gate) co_return std::move(gate).error();
            gated = true;
        }
        if (!route.matches(call)) continue;
        if (!method_in(route.methods, call.request.method)) {
            // With no refusal set, a wrong method drops through to later rows, and at the latest
            // the catch-all row answers Not found.
            if (route.method_error == nullptr) continue;
            co_return Failure(route.method_error);
        }
        if (route.auth == RouteAuth::after_method) {
            // This row authenticates only now, so a wrong method on /membership/leave is refused
            // without a token being checked.
            Result<ApiCaller> caller = co_await authenticate(call.request.state, call.request.headers);
            if (!caller) co_return std::move(caller).error();
            call.caller = std::move(*caller);
        }
        auto handled = route.handler(std::move(call));
        co_return co_await std::move(handled);
    }
    co_return Failure(kNotFound);
}
#pragma GCC diagnostic pop

boost::asio::awaitable<Result<HttpResponse>> handle_api(ApiRequest request) {
    // Built once on the first request and shared by every later one; route_api only borrows it.
    static const GifSearch gif;
    auto routed = route_api(std::move(request), gif);
    co_return co_await std::move(routed);
}

}  // namespace bm
