#pragma once
// The one entry point of the REST API: origin allow-list, CORS preflight, the body limit, the uniform failure
// reply, and the security and CORS headers on every reply.
#include <array>
#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/api.hpp"
#include "server/app_state.hpp"
#include "server/origins.hpp"  // ALLOWED_ORIGINS
#include "net/http_types.hpp"

namespace bm {

inline constexpr std::size_t MAX_BODY_BYTES = 5 * 1024 * 1024;
inline constexpr std::string_view kUniformError = "Request rejected. Check access and request details.";

using ApiHandler = std::function<boost::asio::awaitable<Result<HttpResponse>>(ApiRequest)>;

// The gateway with the API's route table behind it.
boost::asio::awaitable<HttpResponse> api_gateway(AppState state, HttpRequest& request);

// The gateway in front of any handler (tests put a stand-in behind it).
boost::asio::awaitable<HttpResponse> run_gateway(AppState state, HttpRequest& request, const ApiHandler& handler);

// The uniform failure reply: 400, application/json, {"error": kUniformError}.
HttpResponse uniform_failure();

}  // namespace bm
