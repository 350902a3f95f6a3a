#pragma once
// Base64 (standard and URL-safe, strict canonical decoding) and hexadecimal text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"

namespace bm {

using Bytes = std::vector<std::uint8_t>;

enum class Base64Alphabet { standard, url_safe };
enum class Base64Padding { padded, unpadded };

std::string base64_encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::padded);
std::string base64_encode(const Bytes& data, Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::padded);

// Strict decoding: the given alphabet only, padding exactly as asked, no white space, zero trailing bits.
// Failure sentences name an offset, never the text.
Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
                            Base64Padding padding = Base64Padding::padded);

std::string hex_encode(std::string_view data);  // lower case
std::string hex_encode(const Bytes& data);
Result<Bytes> hex_decode(std::string_view text);  // either case, even length

// The value of one hex digit of either case; -1 for any other character.
int hex_value(char c);
bool is_hex_digit(char c);

// The text without ASCII white space (space, tab, CR, LF, FF, VT) at either end.
std::string_view trim_ascii_white_space(std::string_view text);

// ASCII letters compared without regard to case; every other byte exactly.
bool iequals(std::string_view a, std::string_view b);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// The SHA-256 digest of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace bm
