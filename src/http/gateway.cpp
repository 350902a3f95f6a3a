#include "http/gateway.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace bm {

namespace {

// The first Origin header, kept only when every byte is visible ASCII or a tab; anything else counts as no
// Origin at all.
std::optional<std::string> capture_origin(const HttpRequest& request) {
    const std::string* origin = request.header("origin");
    if (!origin) return std::nullopt;
    for (unsigned char c : *origin)
        if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return std::nullopt;
    return *origin;
}

// Every reply's headers depend on the request's Origin (CORS headers or none, and for unsafe methods the refusal),
// so every reply says so: without "vary: Origin" a browser or shared cache hands a stored image fetched without
// an Origin (an <img>) to a later fetch() from the app, which then fails for want of the CORS headers.
HttpResponse with_gateway_headers(HttpResponse response, const std::optional<std::string>& origin) {
    response.set_header("x-content-type-options", "nosniff");
    if (!response.header("cache-control")) response.set_header("cache-control", "no-store");
    if (origin && is_allowed_origin(*origin)) {
        response.set_header("access-control-allow-origin", *origin);
        response.set_header("vary", "Origin");
        response.set_header("access-control-allow-methods", "GET, PUT, POST, DELETE");
        response.set_header("access-control-allow-headers", "Authorization, Content-Type");
    } else if (const std::string* own = response.header("vary")) {
        response.set_header("vary", *own + ", Origin");
    } else {
        response.set_header("vary", "Origin");
    }
    return response;
}

}  // namespace

HttpResponse uniform_failure() {
    Json body = {{"error", kUniformError}};
    return json_response(400, dump_compact(body));
}

boost::asio::awaitable<HttpResponse> run_gateway(AppState state, HttpRequest& request, const ApiHandler& handler) {
    const std::optional<std::string> origin = capture_origin(request);
    const bool safe_method = request.method == "GET" || request.method == "HEAD";
    if (!safe_method && origin && !is_allowed_origin(*origin)) co_return with_gateway_headers(uniform_failure(), origin);
    if (request.method == "OPTIONS") co_return with_gateway_headers(empty_response(204), origin);

    Result<std::string> body = std::string();
    if (request.body) body = co_await request.body->read_all(MAX_BODY_BYTES);
    if (!body) co_return with_gateway_headers(uniform_failure(), origin);

    ApiRequest api{std::move(state),
                   request.method,
                   std::string(request.path()),
                   std::string(request.query()),
                   request.headers,
                   std::move(body).value()};
    Result<HttpResponse> response = co_await handler(std::move(api));
    if (!response) co_return with_gateway_headers(uniform_failure(), origin);
    co_return with_gateway_headers(std::move(response).value(), origin);
}

boost::asio::awaitable<HttpResponse> api_gateway(AppState state, HttpRequest& request) {
    static const ApiHandler handler = [](ApiRequest r) { return handle_api(std::move(r)); };
    co_return co_await run_gateway(std::move(state), request, handler);
}

}  // namespace bm
