/*
 * Helpers of the HTTP request and response types: a buffered body checked against a size limit,
 * the target split at its first '?' into path and query, header lookup by exact name, and builders
 * for empty, plain-text and JSON responses.
 */
#include "server/http_types.hpp"

namespace bm {

boost::asio::awaitable<Result<std::string>> BufferedBody::read_all(std::size_t limit) {
    // A body longer than the limit fails with kBodyTooLarge; a body of exactly the limit passes
    // and is moved out.
    if (body_.size() > limit) co_return Failure(std::string(kBodyTooLarge));
    co_return std::move(body_);
}

std::string_view HttpRequest::path() const {
    std::string_view t = target;
    // With no '?', find gives npos and substr keeps the whole target; "/a?b" gives "/a".
    return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    // The query excludes the '?', so "/a?" and "/a" both give an empty query.
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

const std::string* HttpRequest::header(std::string_view lower_name) const {
    // Names are compared byte for byte, so a match needs the stored name in the same case; the
    // first match wins.
    for (const auto& [n, v] : headers)
        if (n == lower_name) return &v;
    return nullptr;
}

const std::string* HttpResponse::header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers)
        if (n == lower_name) return &v;
    return nullptr;
}

void HttpResponse::set_header(std::string_view lower_name, std::string value) {
    // Removing every entry of that name first leaves exactly one, placed at the end.
    std::erase_if(headers, [&](const auto& h) { return h.first == lower_name; });
    headers.emplace_back(std::string(lower_name), std::move(value));
}

// No headers and an empty body.
HttpResponse empty_response(int status) {
    HttpResponse r;
    r.status = status;
    return r;
}

HttpResponse text_response(int status, std::string_view body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    r.body = std::string(body);
    return r;
}

HttpResponse json_response(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("content-type", "application/json");
    r.body = std::move(body);
    return r;
}

}  // namespace bm
