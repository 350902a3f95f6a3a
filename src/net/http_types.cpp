/*
 * Implements the helpers behind the protocol-neutral request and response values: an in-memory
 * body read against a limit, target splitting that reduces an absolute-form target to its path and
 * query, first-match header lookup and replacement, and file bodies that record a regular file's
 * size on open and reopen the file for each piece they read.
 */
#include "net/http_types.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bm {

boost::asio::awaitable<Result<std::string>> BufferedBody::read_all(std::size_t limit) {
    // Only a body longer than `limit` fails, and it stays in place; on success it is moved out, so
    // a second call sees an empty body.
    if (body_.size() > limit) co_return Failure(std::string(kBodyTooLarge));
    co_return std::move(body_);
}

namespace {

// An absolute-form target ("http://host:port/path?query", as proxies send it) names the same resource as its
// origin form, so routing and handlers see only what follows the authority. Anything else stays as received.
std::string_view without_scheme_and_authority(std::string_view t) {
    if (t.empty() || t.front() == '/') return t;
    const auto scheme_end = t.find("://");
    // A target that begins with "://" has no scheme and is kept as received.
    if (scheme_end == std::string_view::npos || scheme_end == 0) return t;
    for (std::size_t i = 0; i < scheme_end; ++i) {
        const char c = t[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return t;
    }
    const auto rest = t.find_first_of("/?", scheme_end + 3);
    return rest == std::string_view::npos ? std::string_view{} : t.substr(rest);
}

}  // namespace

std::string_view HttpRequest::path() const {
    const std::string_view full = target;
    const std::string_view t = without_scheme_and_authority(full);
    const std::string_view p = t.substr(0, t.find('?'));
    // "http://host" and "http://host?q" have the root path.
    if (p.empty() && t.size() != full.size()) return "/";
    return p;
}

std::string_view HttpRequest::query() const {
    std::string_view t = without_scheme_and_authority(target);
    auto q = t.find('?');
    // Splits at the first '?': "/a?b?c" gives "b?c".
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

const std::string* HttpRequest::header(std::string_view lower_name) const {
    // The comparison is exact, so a name that is not in lower case never matches.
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
    // The replacement header always ends up last in the list.
    std::erase_if(headers, [&](const auto& h) { return h.first == lower_name; });
    headers.emplace_back(std::string(lower_name), std::move(value));
}

Result<std::shared_ptr<const FileBody>> FileBody::open(std::string path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failure(os_error_text(errno));
    struct stat st {};
    const int rc = ::fstat(fd, &st);
    // `errno` is saved before `close`, which could overwrite it.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return Failure(os_error_text(err));
    if (!S_ISREG(st.st_mode)) return Failure("Not a regular file");
    return std::make_shared<const FileBody>(std::move(path), static_cast<std::uint64_t>(st.st_size));
}

Status FileBody::read(std::uint64_t offset, char* out, std::size_t n) const {
    if (n == 0) return success();
    // Opened anew for each piece, so no descriptor is held between reads.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failure(os_error_text(errno));
    std::size_t got = 0;
    int err = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) err = errno;
        // A zero read is end of file; the loop stops and the shortfall check below reports it.
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    if (err != 0) return Failure(os_error_text(err));
    if (got < n) return Failure("File shorter than when it was opened");
    return success();
}

HttpResponse empty_response(int status) {
    HttpResponse r;
    r.status = status;
    return r;
}

namespace {
HttpResponse typed_response(int status, const char* content_type, std::string body) {
    HttpResponse r = empty_response(status);
    r.headers.emplace_back("content-type", content_type);
    r.body = std::move(body);
    return r;
}
}  // namespace

HttpResponse text_response(int status, std::string_view body) {
    return typed_response(status, "text/plain; charset=utf-8", std::string(body));
}

HttpResponse json_response(int status, std::string body) {
    return typed_response(status, "application/json", std::move(body));
}

}  // namespace bm
