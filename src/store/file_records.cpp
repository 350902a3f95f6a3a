/*
 * Reads upload records and file limits from the document leniently and derives chunk sizes and
 * storage tallies from them. Every tally walks `files` once through read_file_record or
 * unsigned_field. A value that cannot be read counts as 0, so a malformed record adds nothing
 * instead of failing.
 */
#include "store/file_records.hpp"

#include <limits>

#include "common/clock.hpp"

namespace bm {

namespace {

const Json* files_object(const Json& document) {
    const Json* files = find_field(document, "files");
    return files != nullptr && files->is_object() ? files : nullptr;
}

std::uint64_t unsigned_field(const Json& record, std::string_view key) {
    const Json* value = find_field(record, key);
    // A missing field, or one non_negative_integer gives no value for, reads as 0.
    return value == nullptr ? 0 : non_negative_integer(*value).value_or(0);
}

}  // namespace

FileRecord read_file_record(const Json& value) {
    FileRecord record;
    if (const Json* created = find_field(value, "created"); created != nullptr) {
        // An unsigned creation time above the int64 maximum is left at 0. Negative signed values
        // are kept as they are.
        if (created->is_number_unsigned()) {
            const std::uint64_t n = created->get<std::uint64_t>();
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                record.created = static_cast<std::int64_t>(n);
        } else if (created->is_number_integer()) {
            record.created = created->get<std::int64_t>();
        }
    }
    record.room = std::string(str_field(value, "room"));
    record.owner = std::string(str_field(value, "owner"));
    record.size = unsigned_field(value, "size");
    record.reserved = unsigned_field(value, "reserved");
    record.written = unsigned_field(value, "written");
    record.next = unsigned_field(value, "next");
    const Json* complete = find_field(value, "complete");
    // Only a real boolean true counts as complete. A string "true" or the number 1 reads as not
    // complete.
    record.complete = complete != nullptr && complete->is_boolean() && complete->get<bool>();
    return record;
}

FileLimits read_file_limits(const Json& document) {
    FileLimits limits;
    const Json* stored = find_field(document, "fileLimits");
    if (stored == nullptr) return limits;
    limits.max_file_bytes = unsigned_field(*stored, "maxFileBytes");
    limits.storage_bytes = unsigned_field(*stored, "storageBytes");
    return limits;
}

// E.g. 524289 bytes give 1 + 1 = 2 chunks, and 0 bytes give 0.
std::uint64_t chunk_count(std::uint64_t size) { return size / CHUNK_SIZE + (size % CHUNK_SIZE != 0 ? 1 : 0); }

std::uint64_t chunk_body_length(std::uint64_t size, std::uint64_t index) {
    const std::uint64_t start = index * CHUNK_SIZE;  // index < chunk count, so no overflow
    const std::uint64_t left = size > start ? size - start : 0;
    // For size 524289, chunk 0 is 524288 + 28 bytes and chunk 1 is 1 + 28 = 29 bytes.
    return (left < CHUNK_SIZE ? left : CHUNK_SIZE) + CHUNK_OVERHEAD;
}

std::uint64_t reserved_bytes(std::uint64_t size) {
    // E.g. 524289 bytes in 2 chunks reserve 524289 + 56 = 524345.
    return saturating_add(size, saturating_mul(CHUNK_OVERHEAD, chunk_count(size)));
}

std::vector<std::string> stale_uploads(const Json& document, std::int64_t cutoff) {
    std::vector<std::string> ids;
    const Json* files = files_object(document);
    if (files == nullptr) return ids;
    for (auto it = files->begin(); it != files->end(); ++it) {
        const FileRecord record = read_file_record(it.value());
        // A record with no readable `created` reads as 0, so it is stale for any positive cutoff.
        if (!record.complete && record.created < cutoff) ids.push_back(it.key());
    }
    return ids;
}

std::uint64_t unfinished_upload_count(const Json& document, std::string_view member_id) {
    std::uint64_t count = 0;
    const Json* files = files_object(document);
    if (files == nullptr) return 0;
    for (const Json& value : *files) {
        const FileRecord record = read_file_record(value);
        if (!record.complete && record.owner == member_id) ++count;
    }
    return count;
}

std::uint64_t reserved_total(const Json& document) {
    std::uint64_t total = 0;
    const Json* files = files_object(document);
    if (files == nullptr) return 0;
    // Reads only `reserved` rather than the whole record, and complete uploads count too.
    for (const Json& value : *files) total = saturating_add(total, unsigned_field(value, "reserved"));
    return total;
}

namespace {
std::uint64_t sum_pending(const Json& document, const std::string_view* member_id) {
    std::uint64_t total = 0;
    const Json* files = files_object(document);
    if (files == nullptr) return 0;
    for (const Json& value : *files) {
        const FileRecord record = read_file_record(value);
        // Skipping records with written >= reserved keeps the subtraction below from wrapping.
        // E.g. reserved 1000 and written 400 add 600.
        if (record.complete || record.written >= record.reserved) continue;
        // A null member_id sums every owner's uploads.
        if (member_id != nullptr && record.owner != *member_id) continue;
        total = saturating_add(total, record.reserved - record.written);
    }
    return total;
}
}  // namespace

std::uint64_t pending_reserved(const Json& document) { return sum_pending(document, nullptr); }

std::uint64_t pending_reserved_of(const Json& document, std::string_view member_id) {
    return sum_pending(document, &member_id);
}

}  // namespace bm
