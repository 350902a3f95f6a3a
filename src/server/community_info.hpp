#pragma once
// GET /health: the public status document of the community. No authentication, nothing of the request read.
#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/json.hpp"
#include "server/app_state.hpp"
#include "net/http_types.hpp"

namespace bm {

inline constexpr std::string_view kServiceName = "Brindlemoor community";
inline constexpr std::string_view kServerVersion = "0.2.0-rc.3";
inline constexpr std::string_view kImplementation = "brindlemoor-server-cpp";

// The thirteen keys of the status document, from the configuration, the document and the number of distinct
// members online.
Json community_info_document(const Json& config, const Json& document, std::size_t online_count);

boost::asio::awaitable<HttpResponse> community_info(AppState app, HttpRequest& request);

}  // namespace bm
