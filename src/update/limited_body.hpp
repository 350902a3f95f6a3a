#pragma once
// Reads an outbound response body into memory up to a byte limit. Every answer the server keeps in memory
// (platform key set, TURN key service, GIF search, release manifest) goes through it, so no remote party can
// make us buffer an unbounded body.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "common/outbound_http.hpp"

namespace bm {

inline constexpr std::string_view kDownloadFailed = "Download failed";
inline constexpr std::string_view kDownloadExceedsLimit = "Download exceeds limit";

// The sink side of the reader: refuses a non-success status (or any other than `status`, when given) before any
// body byte, refuses an announced length above the limit before reading, and stops at the first chunk that would
// pass the limit, so exactly `limit` bytes are accepted.
class LimitedBody {
public:
    explicit LimitedBody(std::size_t limit, std::optional<int> status = std::nullopt)
        : limit_(limit), status_(status) {}

    Status on_head(const OutboundResponse& head);
    Status on_chunk(std::string_view chunk);
    std::string take() { return std::move(body_); }

    // A sink that feeds this reader; the reader must outlive the transfer.
    OutboundSink sink();

private:
    std::size_t limit_;
    std::optional<int> status_;
    std::string body_;
};

// Sends `request` and reads the answer's body under `limit`. Transport failures (connection, TLS, time-out,
// a body broken off) are the client's own errors.
Result<std::string> read_limited_body(OutboundHttp& client, const OutboundRequest& request, std::size_t limit);

// The same on the client's outbound pool; `done` runs on that pool. With `status`, only that status is a success.
void read_limited_body_async(OutboundHttp& client, OutboundRequest request, std::size_t limit,
                             std::function<void(Result<std::string>)> done,
                             std::optional<int> status = std::nullopt);

}  // namespace bm
