#include "update/await_body.hpp"

#include "runtime/blocking.hpp"
#include "update/limited_body.hpp"

namespace bm {

boost::asio::awaitable<Result<std::string>> await_limited_body(OutboundHttp& client, OutboundRequest request,
                                                               std::size_t limit, std::optional<int> status) {
    // Named, not written inside the co_await: g++ 12 destroys a capturing lambda there twice (the request's
    // texts would be freed twice).
    auto start = [&client, request = std::move(request), limit, status](
                     std::function<void(Result<std::string>)> done) mutable {
        read_limited_body_async(client, std::move(request), limit, std::move(done), status);
    };
    co_return co_await await_callback<Result<std::string>>(std::move(start));
}

}  // namespace bm
