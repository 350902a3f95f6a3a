#pragma once
// The signed release manifest: the document served at the manifest address (`Signed`), the release it
// describes (`Manifest`), the release key file and the name of the release binary per target.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "common/failure.hpp"

namespace bm {

inline constexpr std::uint64_t MAX_RELEASE_BYTES = 209715200;  // 200 MiB

struct Signed {
    std::string payload;    // standard Base64 of the Manifest document
    std::string signature;  // standard Base64 of the Ed25519 signature over the decoded payload

    bool operator==(const Signed&) const = default;
};

// Field order matters: it is the order of the array form and of "release.json".
struct Manifest {
    std::uint32_t schema = 0;
    std::string version;
    std::string target;
    std::uint32_t store_format = 0;
    std::uint64_t sequence = 0;
    std::int64_t expires_at = 0;  // Unix seconds
    std::string url;              // as written, never normalised
    std::string sha256;
    std::uint64_t size = 0;

    bool operator==(const Manifest&) const = default;
};

// Strict readers: an object with exactly the record's keys (any order, none twice) or an array of the values in
// field order; integers without fraction or exponent and within the field's range. The failure is the JSON
// reader's own description.
Result<Signed> parse_signed(std::string_view bytes);
Result<Manifest> parse_manifest(std::string_view bytes);

// The text of "release.json": the fields in record order, two-space indent, no final line break.
std::string manifest_to_pretty_json(const Manifest& manifest);

// The key file's bytes, of any length: UTF-8 text, white space at both ends ignored, hexadecimal of either case.
Result<Bytes> read_release_key(const std::filesystem::path& path);

// The file name of the release binary for a target triple, or "Unsupported release target".
Result<std::string> artifact_name(std::string_view target);

}  // namespace bm
