#include "http/api.hpp"

namespace bm {

boost::asio::awaitable<Result<HttpResponse>> handle_api(ApiRequest) {
    // No route is served yet: every request is unknown.
    co_return ApiError("Not found");
}

}  // namespace bm
