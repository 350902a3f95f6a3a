#pragma once
// The image routes: stored images served by their content name, and the owner's changes to the branding images
// and the expression library.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/failure.hpp"
#include "server/app_state.hpp"
#include "net/http_types.hpp"

namespace bm {

// The stored-image path "/branding/{icon|banner}/{hash}.webp" or "/expressions/{hash}.webp", {hash} 64 lower-case
// hex digits: the branding kind (empty for an expression), the hash and the whole path.
struct StoredPath {
    std::string kind;
    std::string hash;
    std::string path;
};
std::optional<StoredPath> parse_stored_path(std::string_view path);

// The image-change path "/branding/{icon|banner}" or "/expressions/{emoji|gif}/{name}", {name} 2 to 32 characters
// of [a-z0-9_].
struct ChangeTarget {
    std::string kind;
    std::string name;  // expressions only
    bool branding() const;
};
std::optional<ChangeTarget> parse_change_path(std::string_view path);

// The two routes on a parsed path (the route table's handlers).
boost::asio::awaitable<Result<HttpResponse>> serve_stored(AppState state, std::string method, StoredPath stored);
boost::asio::awaitable<Result<HttpResponse>> change_image(AppState state, std::string member_id,
                                                          std::int64_t token_expiry, std::string method,
                                                          ChangeTarget target, HeaderList headers, std::string body,
                                                          std::chrono::milliseconds wait);

// GET or HEAD of "/branding/{icon|banner}/{hash}.webp" or "/expressions/{hash}.webp". No authentication: the file
// is served only while the document refers to its path.
boost::asio::awaitable<Result<HttpResponse>> serve_stored_image(AppState state, std::string method, std::string path);

// PUT or DELETE of "/branding/{icon|banner}" or "/expressions/{emoji|gif}/{name}", after session authentication
// and the access gate. `token_expiry` is the session token's expiry in Unix seconds.
boost::asio::awaitable<Result<HttpResponse>> handle_image_change(AppState state, std::string member_id,
                                                                 std::int64_t token_expiry, std::string method,
                                                                 std::string path, HeaderList headers,
                                                                 std::string body);

// How long a change waits for its image job.
inline constexpr std::chrono::milliseconds kImageJobWait{10000};

}  // namespace bm
