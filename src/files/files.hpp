#pragma once
// Chunked file transfer under /files: the owner's limits, creating an upload within the limits and the disk
// headroom, storing chunks strictly in order, completing, downloading chunk by chunk and cancelling. Chunk
// files lie in the "files" folder of the data directory. Requests to /files run one at a time, file work
// included, so each sees one consistent set of upload records and one consistent folder; the state lock is
// held only to read the document and to commit a change through the commit queue, where what the request
// checked is checked again.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/failure.hpp"
#include "server/app_state.hpp"
#include "net/http_types.hpp"

namespace bm {

inline constexpr std::int64_t UPLOAD_TTL = 86400;           // seconds an unfinished upload lives
inline constexpr std::uint64_t DISK_HEADROOM = 16777216;    // free bytes kept beyond every reservation and write
inline constexpr std::uint64_t MAX_UNFINISHED_UPLOADS = 10;  // per member
// One member's unfinished uploads reserve at most this fraction (1 / share) of the free space beyond the headroom.
inline constexpr std::uint64_t MAX_UPLOAD_SHARE = 4;

// The free bytes of the volume that holds `folder`, asked anew at each use.
using FreeSpaceQuery = std::function<Result<std::uint64_t>(const std::filesystem::path& folder)>;
Result<std::uint64_t> volume_free_space(const std::filesystem::path& folder);

// What the routes read from the volume; tests replace it (the clock is the shared state's).
struct FilesEnv {
    FreeSpaceQuery free_space = volume_free_space;
};

// Every request whose path is "/files" or begins with "/files/", after session authentication and the access
// gate. `path` is without the query; `body` is the whole request body. Failures are the API's errors.
boost::asio::awaitable<Result<HttpResponse>> handle_files(AppState state, std::string member_id, std::string method,
                                                          std::string path, std::string body);
boost::asio::awaitable<Result<HttpResponse>> handle_files_with(FilesEnv env, AppState state, std::string member_id,
                                                               std::string method, std::string path,
                                                               std::string body);

}  // namespace bm
