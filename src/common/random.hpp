#pragma once
// Secure random bytes and version-4 UUIDs.
#include <string>
#include <string_view>

#include "common/encoding.hpp"

namespace bm {

// Secure random bytes from the system's generator. Aborts when the generator fails: no secret is ever made
// from weaker randomness.
Bytes random_bytes(std::size_t count);

// A new lower-case hyphenated version-4 UUID.
std::string new_uuid_v4();

// Parses a UUID in any of the four standard text forms (simple 32 hex digits, hyphenated, braced, urn:uuid:)
// and returns its 16 bytes, or a failure with the parser's sentence ("invalid character: found `x` at 0", ...).
Result<Bytes> parse_uuid(std::string_view text);

// The lower-case hyphenated text of 16 UUID bytes (as parse_uuid gives them).
std::string format_uuid(const Bytes& bytes);

// Parses only the hyphenated 8-4-4-4-12 form (digits of either case), with the same sentences.
Result<Bytes> parse_hyphenated_uuid(std::string_view text);

// Source of fresh ids, replaceable in tests.
class IdSource {
public:
    virtual ~IdSource() = default;
    virtual std::string new_id() = 0;
};
IdSource& system_id_source();

}  // namespace bm
