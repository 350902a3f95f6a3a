#pragma once
// Protocol-neutral HTTP request and response values. Handlers see only these; the transport (HTTP/1.1 or HTTP/2,
// in src/net) turns bytes into a request and a response back into bytes. No Beast here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/failure.hpp"

namespace bm {

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // names in lower case, order kept

// The request body, read on demand: a handler that refuses a request early never pays for its body.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads the whole body. Fails with kBodyTooLarge as soon as more than `limit` bytes arrive (exactly
    // `limit` bytes are accepted), or with the transport's error. Call at most once.
    virtual boost::asio::awaitable<Result<std::string>> read_all(std::size_t limit) = 0;

    // The member whose session the request carries, when it verifies and names a member of the community. The
    // transport sets it before the handler runs and asks it only when the body does not fit the part of the body
    // budget every client shares: the member then draws on its share of a reserve that strangers cannot touch.
    // Unset: no proof.
    using MemberProof = std::function<std::optional<std::string>()>;
    void set_member_proof(MemberProof proof) { member_proof_ = std::move(proof); }
    std::optional<std::string> proven_member() const {
        return member_proof_ ? member_proof_() : std::nullopt;
    }

private:
    MemberProof member_proof_;
};

inline constexpr std::string_view kBodyTooLarge = "Request body too large";

// A body that is already in memory (tests, and transports that collect bodies themselves).
class BufferedBody final : public BodySource {
public:
    explicit BufferedBody(std::string body) : body_(std::move(body)) {}
    boost::asio::awaitable<Result<std::string>> read_all(std::size_t limit) override;

private:
    std::string body_;
};

struct HttpRequest {
    std::string method;  // as received ("GET", "OPTIONS", ...)
    std::string target;  // the request URI as received: path and optional "?query"
    HeaderList headers;
    std::shared_ptr<BodySource> body;  // never null once the transport hands the request on
    bool h2 = false;

    std::string_view path() const;   // the target up to "?"
    std::string_view query() const;  // the text after the first "?", or empty
    // The first value of a header (name in lower case), or nothing.
    const std::string* header(std::string_view lower_name) const;
};

class WebSocketConnection;

// Returned by the socket upgrade handler, inside its response, when it accepts a WebSocket handshake. The
// transport then completes the handshake (101 with `subprotocol` when non-empty) and runs `run` with the
// connection. The connection leaves the HTTP server's shutdown bookkeeping at that point. When the handshake
// cannot be completed, `run` is never called and is simply destroyed (releasing whatever it holds).
struct WebSocketAccept {
    std::string subprotocol;
    std::size_t max_message_bytes = 250000;
    std::function<boost::asio::awaitable<void>(std::unique_ptr<WebSocketConnection>)> run;
};

// A response body sent from a file in pieces as the peer reads, never held whole. The file is opened again for
// each piece, so a response waiting for a slow peer holds neither memory nor a descriptor; files served this way
// are never rewritten in place (a file removed meanwhile ends the response early).
class FileBody {
public:
    // Fails when the file cannot be opened or is not a regular file.
    static Result<std::shared_ptr<const FileBody>> open(std::string path);
    std::uint64_t size() const { return size_; }
    // Reads exactly `n` bytes at `offset` into `out`; fails when the file is gone or shorter than it was.
    Status read(std::uint64_t offset, char* out, std::size_t n) const;

    FileBody(std::string path, std::uint64_t size) : path_(std::move(path)), size_(size) {}

private:
    std::string path_;
    std::uint64_t size_;
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;  // names in lower case
    std::string body;
    std::shared_ptr<const FileBody> file;  // when set, the body instead of `body` (which stays empty)
    std::shared_ptr<WebSocketAccept> upgrade;  // set only by the socket upgrade handler

    const std::string* header(std::string_view lower_name) const;
    // Removes every header of that name and appends one with this value.
    void set_header(std::string_view lower_name, std::string value);
};

HttpResponse empty_response(int status);
HttpResponse json_response(int status, std::string body);  // content-type application/json
HttpResponse text_response(int status, std::string_view body);  // content-type text/plain; charset=utf-8

// What every transport calls for each request.
using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

}  // namespace bm
