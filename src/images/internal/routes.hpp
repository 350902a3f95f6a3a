#pragma once
// handle_image_change with the image job's wait as a parameter, so tests can reach the time-out quickly.
#include <chrono>

#include "images/image_routes.hpp"

namespace bm {

boost::asio::awaitable<Result<HttpResponse>> handle_image_change_waiting(AppState state, std::string member_id,
                                                                         std::int64_t token_expiry, std::string method,
                                                                         std::string path, HeaderList headers,
                                                                         std::string body,
                                                                         std::chrono::milliseconds wait);

}  // namespace bm
