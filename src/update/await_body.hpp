#pragma once
// The outbound HTTP client from a coroutine: the request runs on the client's own pool and the awaiting task
// resumes on its own executor, so an I/O thread never blocks on a remote party.
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/failure.hpp"
#include "common/outbound_http.hpp"

namespace bm {

// The whole body under `limit`, by the bounded reader's rules ("Download failed", "Download exceeds limit").
// With `status`, only that status is a success (a service that answers 201, say).
boost::asio::awaitable<Result<std::string>> await_limited_body(OutboundHttp& client, OutboundRequest request,
                                                               std::size_t limit,
                                                               std::optional<int> status = std::nullopt);

}  // namespace bm
