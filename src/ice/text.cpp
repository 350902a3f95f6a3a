/*
 * Checks UTF-8 validity and finds Unicode white space in byte strings without decoding to code
 * points. utf8_error walks one sequence at a time: sequence_length classifies the lead byte, and
 * second_byte_ok narrows the second byte. has_white_space assumes text that already passed
 * utf8_error.
 */
#include "ice/internal/text.hpp"

#include <array>

namespace bm::ice_internal {

namespace {

// Length of the sequence a lead byte starts, 0 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    // C0 and C1 are excluded because they could only start overlong two-byte forms; F5..FF, and
    // the continuation bytes 80..BF, start nothing.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The allowed range of the second byte, which excludes overlong forms, surrogates and values above U+10FFFF.
bool second_byte_ok(unsigned char lead, unsigned char b) {
    switch (lead) {
        case 0xE0: return b >= 0xA0 && b <= 0xBF;
        case 0xED: return b >= 0x80 && b <= 0x9F;
        case 0xF0: return b >= 0x90 && b <= 0xBF;
        case 0xF4: return b >= 0x80 && b <= 0x8F;
        default: return b >= 0x80 && b <= 0xBF;
    }
}

}  // namespace

// For example, E2 82 at the very end reaches valid == 2 at the last byte and is "incomplete ...
// from index 0". E0 80 41 stops at valid == 1 because 80 is below A0, giving "invalid utf-8
// sequence of 1 bytes from index 0".
std::optional<std::string> utf8_error(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t len = sequence_length(lead);
        if (len == 1) {
            ++i;
            continue;
        }
        // A stray continuation byte or a refused lead byte is reported as a one-byte fault at its
        // own index.
        if (len == 0) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        // Count the valid bytes of the sequence; a cut-off but otherwise valid start is "incomplete".
        std::size_t valid = 1;
        while (valid < len && i + valid < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[i + valid]);
            // Only the second byte has lead-specific limits; the third and fourth must simply be
            // 80..BF.
            const bool ok = valid == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++valid;
        }
        if (valid == len) {
            i += len;
            continue;
        }
        if (i + valid == bytes.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        return "invalid utf-8 sequence of " + std::to_string(valid) + " bytes from index " + std::to_string(i);
    }
    return std::nullopt;
}

// ASCII tab through carriage return and space are caught first. At every non-ASCII position, each
// multi-byte entry is compared byte for byte against the text there.
bool has_white_space(std::string_view text) {
    static constexpr std::array<std::string_view, 19> kMultiByte = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
        if (c < 0x80) continue;
        for (std::string_view ws : kMultiByte) {
            if (text.substr(i, ws.size()) == ws) return true;
        }
    }
    return false;
}

}  // namespace bm::ice_internal
