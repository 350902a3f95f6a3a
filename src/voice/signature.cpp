/*
 * Decodes strict standard Base64. Every full quad but the last becomes three bytes directly. The
 * last quad, possibly short, is checked for where padding stands, how much there is and whether
 * its spare bits are zero before its bytes are added.
 */
#include "voice/internal/signature.hpp"

#include <string>

namespace bm::voice_internal {

namespace {

constexpr unsigned char PAD = '=';

// Only the standard alphabet maps; "=", "-", "_" and every other byte give -1.
int symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

Failure invalid_symbol(std::size_t offset, unsigned char byte) {
    return Failure("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

Result<Bytes> decode_signature(std::string_view text) {
    Bytes out;
    const std::size_t n = text.size();
    // The last quad (complete or not) is decoded apart, because only there may padding stand.
    const std::size_t rem = n % 4;
    // Examples: n=88 gives tail 84, n=86 gives 84 with a two-symbol tail, n=3 gives 0, and an
    // empty input gives 0 with no tail.
    const std::size_t tail_start = rem != 0 ? n - rem : (n >= 4 ? n - 4 : 0);
    out.reserve(n / 4 * 3 + 3);

    for (std::size_t i = 0; i < tail_start; i += 4) {
        std::uint32_t quad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            const int v = symbol_value(c);
            if (v < 0) return invalid_symbol(i + k, c);
            quad = quad << 6 | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(quad >> 16));
        out.push_back(static_cast<std::uint8_t>(quad >> 8));
        out.push_back(static_cast<std::uint8_t>(quad));
    }

    std::size_t symbols = 0, padding = 0, first_pad = 0;
    std::uint32_t bits = 0;
    unsigned char last_symbol = 0;
    for (std::size_t k = 0; tail_start + k < n; ++k) {
        const auto c = static_cast<unsigned char>(text[tail_start + k]);
        if (c == PAD) {
            // Padding may only follow two or three symbols.
            if (k < 2) return invalid_symbol(tail_start + (padding > 0 ? first_pad : k), c);
            if (padding == 0) first_pad = k;
            ++padding;
            continue;
        }
        // A symbol after padding is reported as the first "=" at that pad's offset.
        if (padding > 0) return invalid_symbol(tail_start + first_pad, PAD);
        const int v = symbol_value(c);
        if (v < 0) return invalid_symbol(tail_start + k, c);
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        last_symbol = c;
        ++symbols;
    }
    // A lone symbol holds six bits, less than one byte.
    if (symbols == 1) return Failure("Invalid input length: " + std::to_string(n));
    // Unpadded input fails here: two symbols with no padding sum to 2, not a multiple of four.
    if ((symbols + padding) % 4 != 0) return Failure("Invalid padding");
    // Only an empty input gets here, since a tail beginning with padding was refused above.
    if (symbols == 0) return out;

    // Example: three symbols carry 18 bits, so 2 bytes and 2 spare bits that must be zero; two
    // symbols give 1 byte and 4 spare bits.
    const std::size_t bytes = symbols * 6 / 8;
    const std::size_t spare_bits = symbols * 6 - bytes * 8;
    if ((bits & ((1u << spare_bits) - 1)) != 0) {
        return Failure("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                       std::to_string(tail_start + symbols - 1) + ".");
    }
    bits >>= spare_bits;
    // Bytes come out most significant first.
    for (std::size_t b = bytes; b-- > 0;) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    return out;
}

}  // namespace bm::voice_internal
