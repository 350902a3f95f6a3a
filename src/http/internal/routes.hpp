#pragma once
// The route handlers behind the route table, one entry each, so every route is testable without sockets.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"
#include "server/app_state.hpp"
#include "net/http_types.hpp"
#include "http/api.hpp"

namespace bm {

// The clock every API time rule reads.
const Clock& api_clock(const AppState& app);

// The caller of an authenticated route: the verified session token's member id and expiry (Unix seconds).
struct ApiCaller {
    std::string member_id;
    std::uint64_t token_expiry = 0;
};

// POST /membership/leave for an authenticated caller.
boost::asio::awaitable<Result<HttpResponse>> leave_community(AppState app, std::string member_id);

// GET and POST /platform/ownership with a management ticket in the Authorization header.
boost::asio::awaitable<Result<HttpResponse>> platform_ownership(AppState app, std::string method, HeaderList headers,
                                                                std::string body);

// POST /access (change false) and /access/password (change true) for an authenticated caller.
boost::asio::awaitable<Result<HttpResponse>> server_password_access(AppState app, std::string member_id, bool change,
                                                                    std::string body);

// Where GIF searches go. Fixed in the code; tests point it at a local stand-in.
struct GifProvider {
    std::string api_base;      // scheme and authority, no trailing slash
    std::string media_domain;  // media addresses must live on "media" + digits + "." + this
};

GifProvider giphy_provider();

// The search text of a query: the first "q" pair, form-decoded, at most 100 characters (broken UTF-8 becomes
// U+FFFD); empty when there is none.
std::string gif_search_text(std::string_view query);

class GifSearch {
public:
    explicit GifSearch(GifProvider provider = giphy_provider()) : provider_(std::move(provider)) {}

    // GET /expressions/search for a caller who passed authentication and the access gate.
    boost::asio::awaitable<Result<HttpResponse>> search(AppState app, std::string member_id, std::string query) const;

private:
    GifProvider provider_;
};

// The route table in front of a given GIF search (handle_api uses the real provider).
boost::asio::awaitable<Result<HttpResponse>> route_api(ApiRequest request, const GifSearch& gif);

}  // namespace bm
