/*
 * Makes secure random bytes and version-4 UUIDs, formats 16 bytes as hyphenated hex, and parses
 * UUID text in four shapes. parse_uuid picks the shape by length alone (32, 36, 38 or 45
 * characters). It strips the braces or the urn prefix and hands the 36-character body to
 * parse_hyphenated, with the body's offset, so error positions point into the caller's original
 * text. parse_hyphenated checks characters, then the dash count, then each dash position, then the
 * length, and the first check that fails names the error. system_id_source hands out one
 * process-wide IdSource whose ids come from new_uuid_v4.
 */
#include "common/random.hpp"

#include "common/encoding.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace bm {

namespace {

// The whole UTF-8 character that starts at `pos` (one byte when the sequence is broken).
std::string_view character_at(std::string_view text, std::size_t pos) {
    auto lead = static_cast<unsigned char>(text[pos]);
    // The lead byte's high bits give the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx
    // three and 11110xxx four; a stray continuation byte or any other lead counts as one.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text, or one with a following byte that is not
    // 10xxxxxx, falls back to the single lead byte, so the quoted character never runs past a
    // broken sequence.
    if (pos + len > text.size()) len = 1;
    for (std::size_t i = 1; i < len; ++i) {
        if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return text.substr(pos, 1);
    }
    return text.substr(pos, len);
}

// The reported position is base + pos: in a braced input, a bad character at index 3 of the body
// is reported at 4.
Failure invalid_character(std::string_view text, std::size_t pos, std::size_t base) {
    return Failure("invalid character: found `" + std::string(character_at(text, pos)) + "` at " +
                   std::to_string(base + pos));
}

// Checks the 8-4-4-4-12 form; `base` is the offset of `text` inside the caller's input.
Result<Bytes> parse_hyphenated(std::string_view text, std::size_t base) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_hex_digit(text[i]) && text[i] != '-') return invalid_character(text, i, base);
    }
    std::size_t dashes = 0;
    for (char c : text) dashes += c == '-';
    // Dashes are counted before their positions are checked, so "a-b" reports a group count of 2
    // rather than a group length.
    if (dashes != 4) return Failure("invalid group count: expected 5, found " + std::to_string(dashes + 1));
    static constexpr std::size_t dash_at[4] = {8, 13, 18, 23};
    static constexpr std::size_t group_start[4] = {0, 9, 14, 19};
    static constexpr std::size_t group_len[4] = {8, 4, 4, 4};
    std::size_t g = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '-') continue;
        // The g-th dash must sit at 8, 13, 18 or 23, and the length found is its distance from the
        // group's start; a first dash at 6 reports group 0, found 6. With exactly four dashes, g
        // never passes 3 here.
        if (i != dash_at[g]) {
            return Failure("invalid group length in group " + std::to_string(g) + ": expected " +
                           std::to_string(group_len[g]) + ", found " + std::to_string(i - group_start[g]));
        }
        ++g;
    }
    // This is reached only with all four dashes in place, so it catches a last group that is not
    // 12 digits long.
    if (text.size() != 36) return Failure("invalid length: found " + std::to_string(text.size()));
    Bytes out;
    out.reserve(16);
    // Every group has an even length and starts right after a dash, so digit pairs never straddle
    // a dash and text[i + 1] stays inside the text.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '-') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1])));
        i += 2;
    }
    return out;
}

bool starts_with_urn_prefix(std::string_view text) {
    constexpr std::string_view prefix = "urn:uuid:";
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

class SystemIdSource : public IdSource {
public:
    std::string new_id() override { return new_uuid_v4(); }
};

}  // namespace

Bytes random_bytes(std::size_t count) {
    Bytes out(count);
    // Chunks of 1 MiB keep each length within int: 2.5 MiB takes three calls (1, 1 and 0.5 MiB),
    // and a count of 0 makes no call and returns an empty buffer.
    constexpr std::size_t kChunk = 1 << 20;  // RAND_bytes takes an int length
    for (std::size_t done = 0; done < count; done += kChunk) {
        int n = static_cast<int>(std::min(kChunk, count - done));
        if (RAND_bytes(out.data() + done, n) != 1) {
            std::fputs("secure random source failed\n", stderr);
            std::abort();
        }
    }
    return out;
}

std::string new_uuid_v4() {
    Bytes b = random_bytes(16);
    // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10, the version-4
    // layout; the other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return format_uuid(b);
}

std::string format_uuid(const Bytes& bytes) {
    std::string hex = hex_encode(bytes);
    // Splits the 32 hex digits into groups of 8-4-4-4-12, so it expects exactly 16 bytes.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

Result<Bytes> parse_uuid(std::string_view text) {
    // The shapes are told apart by length only; 45 is the 9-character urn:uuid: prefix plus 36.
    switch (text.size()) {
        case 32: {
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (!is_hex_digit(text[i])) return invalid_character(text, i, 0);
            }
            return hex_decode(text);
        }
        case 36:
            return parse_hyphenated(text, 0);
        case 38:
            if (text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36), 1);
            break;
        case 45:
            // The prefix matches in any letter case; a 45-character text without it falls through
            // to the length failure.
            if (starts_with_urn_prefix(text)) return parse_hyphenated(text.substr(9), 9);
            break;
        default:
            break;
    }
    return Failure("invalid length: found " + std::to_string(text.size()));
}

IdSource& system_id_source() {
    // Built on the first call; every later call returns the same object.
    static SystemIdSource source;
    return source;
}

}  // namespace bm

namespace bm {
Result<Bytes> parse_hyphenated_uuid(std::string_view text) { return parse_hyphenated(text, 0); }
}  // namespace bm
