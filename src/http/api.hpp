#pragma once
// The REST API behind the gateway: the route table and its handlers.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/failure.hpp"
#include "server/app_state.hpp"
#include "net/http_types.hpp"

namespace bm {

// A handler's failure. Its sentence is never sent to the client nor written anywhere: the gateway answers
// every ApiError with the same 400 reply.
using ApiError = Failure;

// One API request as the gateway hands it on.
struct ApiRequest {
    AppState state;
    std::string method;
    std::string path;   // as received, percent-escapes not decoded
    std::string query;  // the text after "?", or empty
    HeaderList headers;
    std::string body;   // at most MAX_BODY_BYTES
};

// A complete response of the route (any status), or an ApiError.
boost::asio::awaitable<Result<HttpResponse>> handle_api(ApiRequest request);

// The token of the first "Authorization" header: visible ASCII or tabs only, beginning with exactly "Bearer ";
// the rest is the token, untrimmed (possibly empty). Otherwise "Community access required".
Result<std::string> bearer_token(const HeaderList& headers);

// A reply with an explicit status and the JSON body {"error": message}; a reply, not an ApiError.
HttpResponse json_error(int status, std::string_view message);

}  // namespace bm
