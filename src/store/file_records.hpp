#pragma once
// Upload records and the owner's file limits inside the community document, and the tallies the file routes
// compute from them. Callers hold the state lock; the records change only through the upload commands.
//
// `files` maps upload ids to records {created, room, owner, size, reserved, written, next, complete};
// `fileLimits` is the owner's last limits object, stored whole. Readers are lenient: a value of the wrong
// kind reads as 0, as not complete or as the empty text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/json.hpp"

namespace bm {

// Content bytes per chunk, and the bytes the client adds to every stored chunk body.
inline constexpr std::uint64_t CHUNK_SIZE = 524288;
inline constexpr std::uint64_t CHUNK_OVERHEAD = 28;
// The largest declared size and the largest limit: integers a JSON client can hold exactly (2^53 - 1).
inline constexpr std::uint64_t MAX_JSON_INTEGER = 9007199254740991;

// One record as read by the lenient rules.
struct FileRecord {
    std::int64_t created = 0;  // Unix seconds
    std::string room;
    std::string owner;
    std::uint64_t size = 0;
    std::uint64_t reserved = 0;
    std::uint64_t written = 0;
    std::uint64_t next = 0;
    bool complete = false;
};

// The two limits the server reads; 0 means no limit.
struct FileLimits {
    std::uint64_t max_file_bytes = 0;
    std::uint64_t storage_bytes = 0;
};

FileRecord read_file_record(const Json& value);
// The document's `fileLimits` read leniently; zeros when absent.
FileLimits read_file_limits(const Json& document);

// ceil(size / CHUNK_SIZE).
std::uint64_t chunk_count(std::uint64_t size);
// The exact body length of chunk `index` (below the chunk count).
std::uint64_t chunk_body_length(std::uint64_t size, std::uint64_t index);
// size + CHUNK_OVERHEAD per chunk: what a complete upload occupies.
std::uint64_t reserved_bytes(std::uint64_t size);

// Tallies, one pass over `files` each; a missing or malformed `files` gives none / 0.
std::vector<std::string> stale_uploads(const Json& document, std::int64_t cutoff);  // unfinished, created < cutoff
std::uint64_t unfinished_upload_count(const Json& document, std::string_view member_id);
std::uint64_t reserved_total(const Json& document);    // all records, complete or not
std::uint64_t pending_reserved(const Json& document);  // unfinished: reserved - written, floored at 0
// The same over one member's uploads only.
std::uint64_t pending_reserved_of(const Json& document, std::string_view member_id);

}  // namespace bm
