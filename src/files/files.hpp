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

#include <optional>
#include <string>
#include <string_view>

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

// A path of the file routes, parsed once by the route table: the collection ("/files"), its limits, or one upload
// (`id` canonical, and the piece after it when there is one). A path of no route keeps the refusal its request
// gets once the gate let it through.
struct FilesPath {
    enum class Kind { collection, limits, upload, unusable };
    Kind kind = Kind::unusable;
    std::string id;
    std::string piece;
    bool has_piece = false;
    std::optional<Failure> refusal;
};
// Whether the route table hands `path` (without the query) to the file routes: "/files" and what begins with
// "/files/".
bool is_files_path(std::string_view path);
FilesPath parse_files_path(std::string_view path);

// Every request to a path of the file routes, after session authentication and the access gate. `body` is the
// whole request body. Failures are the API's errors.
boost::asio::awaitable<Result<HttpResponse>> handle_files(AppState state, std::string member_id, std::string method,
                                                          FilesPath path, std::string body);
boost::asio::awaitable<Result<HttpResponse>> handle_files_with(FilesEnv env, AppState state, std::string member_id,
                                                               std::string method, FilesPath path,
                                                               std::string body);

}  // namespace bm
