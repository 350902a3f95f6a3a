#include "http/api.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "access/access.hpp"
#include "domain/tokens.hpp"
#include "http/internal/routes.hpp"
#include "files/files.hpp"
#include "images/image_routes.hpp"

namespace bm {

namespace {

const char* const kUnsupportedMethod = "Unsupported method";
const char* const kNotFound = "Not found";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

bool consume(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// "/branding/icon/", "/branding/banner/" or "/expressions/", then 64 lower-case hex digits and ".webp".
bool is_stored_image_path(std::string_view path) {
    if (!consume(path, "/branding/icon/") && !consume(path, "/branding/banner/") && !consume(path, "/expressions/"))
        return false;
    if (path.size() != 64 + 5 || !path.ends_with(".webp")) return false;
    return std::all_of(path.begin(), path.begin() + 64, is_lower_hex);
}

// "/branding/icon", "/branding/banner", or "/expressions/emoji/" or "/expressions/gif/" and a name of 2 to 32
// characters from [a-z0-9_].
bool is_image_change_path(std::string_view path) {
    if (path == "/branding/icon" || path == "/branding/banner") return true;
    if (!consume(path, "/expressions/emoji/") && !consume(path, "/expressions/gif/")) return false;
    return path.size() >= 2 && path.size() <= 32 && std::all_of(path.begin(), path.end(), is_name_char);
}

bool is_visible_ascii_or_tab(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t'; });
}

boost::asio::awaitable<Result<ApiCaller>> authenticate(const AppState& app, const HeaderList& headers) {
    Result<std::string> token = bearer_token(headers);
    if (!token) co_return std::move(token).error();
    Result<SessionIdentity> identity = verify_session_token(*app.config, *token, api_clock(app));
    if (!identity) co_return std::move(identity).error();
    co_return ApiCaller{std::string(str_field(identity->profile, "id")), identity->expires};
}

// Its own short lock hold: the route behind it re-checks what it needs under its own.
boost::asio::awaitable<Status> check_access_gate(const AppState& app, const std::string& member_id) {
    auto state = co_await app.state->lock();
    const bool allowed = has_community_access(state->store.document, member_id);
    state.release();
    if (!allowed) co_return Failure("Server password required");
    co_return success();
}

}  // namespace

const Clock& api_clock(const AppState& app) { return app.clock ? *app.clock : system_clock(); }

Result<std::string> bearer_token(const HeaderList& headers) {
    const Failure refused("Community access required");
    auto it = std::find_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == "authorization"; });
    if (it == headers.end()) return refused;
    const std::string_view value = it->second;
    if (!is_visible_ascii_or_tab(value) || !value.starts_with("Bearer ")) return refused;
    return std::string(value.substr(7));
}

HttpResponse json_error(int status, std::string_view message) {
    return json_response(status, dump_compact(Json{{"error", message}}));
}

// g++ 12 takes the frame allocation of the handlers awaited here, once inlined, for a mismatched new and delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<HttpResponse>> route_api(ApiRequest request, const GifSearch& gif) {
    const std::string& method = request.method;
    const std::string_view path = request.path;

    // Rows answered before any authentication.
    if (path == "/membership/leave") {
        if (method != "POST") co_return Failure(kUnsupportedMethod);
        Result<ApiCaller> caller = co_await authenticate(request.state, request.headers);
        if (!caller) co_return std::move(caller).error();
        auto leave = leave_community(std::move(request.state), std::move(caller->member_id));
        co_return co_await std::move(leave);
    }
    if (path == "/platform/ownership") {
        if (method != "GET" && method != "POST") co_return Failure(kUnsupportedMethod);
        auto ownership = platform_ownership(std::move(request.state), std::move(request.method),
                                            std::move(request.headers), std::move(request.body));
        co_return co_await std::move(ownership);
    }
    if (is_stored_image_path(path)) {
        if (method != "GET" && method != "HEAD") co_return Failure(kUnsupportedMethod);
        auto served = serve_stored_image(std::move(request.state), std::move(request.method), std::string(path));
        co_return co_await std::move(served);
    }

    Result<ApiCaller> caller = co_await authenticate(request.state, request.headers);
    if (!caller) co_return std::move(caller).error();

    if (path == "/access/password" || path == "/access") {
        if (method != "POST" || request.body.size() > 2048) co_return Failure("Invalid access request");
        const bool change = path == "/access/password";
        auto access = server_password_access(std::move(request.state), std::move(caller->member_id), change,
                                             std::move(request.body));
        co_return co_await std::move(access);
    }

    Status gate = co_await check_access_gate(request.state, caller->member_id);
    if (!gate) co_return std::move(gate).error();

    if (path == "/files" || path.starts_with("/files/")) {
        auto files = handle_files(std::move(request.state), std::move(caller->member_id), std::move(request.method),
                                  std::string(path), std::move(request.body));
        co_return co_await std::move(files);
    }
    if (path == "/expressions/search" && method == "GET") {
        auto search = gif.search(std::move(request.state), std::move(caller->member_id), std::move(request.query));
        co_return co_await std::move(search);
    }
    if (is_image_change_path(path)) {
        if (method != "PUT" && method != "DELETE") co_return Failure(kUnsupportedMethod);
        const auto expiry = static_cast<std::int64_t>(
            std::min<std::uint64_t>(caller->token_expiry, std::numeric_limits<std::int64_t>::max()));
        auto change = handle_image_change(std::move(request.state), std::move(caller->member_id), expiry,
                                          std::move(request.method), std::string(path), std::move(request.headers),
                                          std::move(request.body));
        co_return co_await std::move(change);
    }
    co_return Failure(kNotFound);
}
#pragma GCC diagnostic pop

boost::asio::awaitable<Result<HttpResponse>> handle_api(ApiRequest request) {
    static const GifSearch gif;
    auto routed = route_api(std::move(request), gif);
    co_return co_await std::move(routed);
}

}  // namespace bm
