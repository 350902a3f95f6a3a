/*
 * Converts bytes to and from Base64 in two alphabets and to and from hex. It also supplies small
 * text helpers: hex digit values, ASCII trimming and case-insensitive comparison, UTF-8 validation
 * and SHA-256 as hex. The decoders accept only what the encoders produce, except that hex may be
 * in either case, so a decoded value re-encodes to its input. Failure messages carry offsets,
 * never input text.
 */
#include "common/encoding.hpp"

#include <openssl/evp.h>
#include <cstdlib>

#include <array>

namespace bm {

namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The two alphabets differ only in their last two symbols.
constexpr std::string_view kUrlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view alphabet_of(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::standard ? kStandardAlphabet : kUrlSafeAlphabet;
}

// Symbol values of one alphabet, -1 for bytes outside it.
std::array<int, 256> decode_table(Base64Alphabet alphabet) {
    std::array<int, 256> table;
    table.fill(-1);
    std::string_view symbols = alphabet_of(alphabet);
    // Each symbol maps to its position, 0 to 63, which is the six-bit value it stands for.
    for (std::size_t i = 0; i < symbols.size(); ++i) table[static_cast<unsigned char>(symbols[i])] = static_cast<int>(i);
    return table;
}

std::string encode(const std::uint8_t* data, std::size_t size, Base64Alphabet alphabet, Base64Padding padding) {
    std::string_view symbols = alphabet_of(alphabet);
    std::string out;
    // Reserves the padded length, which also bounds unpadded output: 4 bytes reserve 8.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    // Each full group of three bytes makes 24 bits and four six-bit symbols; the loop stops with
    // 0, 1 or 2 bytes left.
    for (; i + 2 < size; i += 3) {
        std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
        out += symbols[v >> 18];
        out += symbols[(v >> 12) & 63];
        out += symbols[(v >> 6) & 63];
        out += symbols[v & 63];
    }
    std::size_t rest = size - i;
    if (rest != 0) {
        // One leftover byte gives two symbols and "==" when padded, two give three symbols and
        // "="; the unused low bits stay zero, the canonical form the decoder demands.
        std::uint32_t v = std::uint32_t(data[i]) << 16 | (rest == 2 ? std::uint32_t(data[i + 1]) << 8 : 0);
        out += symbols[v >> 18];
        out += symbols[(v >> 12) & 63];
        if (rest == 2) out += symbols[(v >> 6) & 63];
        if (padding == Base64Padding::padded) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::string hex_of(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

}  // namespace

std::string base64_encode(std::string_view data, Base64Alphabet alphabet, Base64Padding padding) {
    return encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), alphabet, padding);
}

std::string base64_encode(const Bytes& data, Base64Alphabet alphabet, Base64Padding padding) {
    return encode(data.data(), data.size(), alphabet, padding);
}

Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
    // The tables are built once, on first use, and shared by later calls.
    static const std::array<int, 256> standard = decode_table(Base64Alphabet::standard);
    static const std::array<int, 256> url_safe = decode_table(Base64Alphabet::url_safe);
    const std::array<int, 256>& table = alphabet == Base64Alphabet::standard ? standard : url_safe;

    // The padding run is the '=' at the very end; an '=' anywhere else is an invalid byte, like any other
    // symbol outside the alphabet. Sentences carry offsets only: the text may be a secret.
    std::size_t data_len = text.size();
    while (data_len > 0 && text[data_len - 1] == '=') --data_len;
    for (std::size_t i = 0; i < data_len; ++i) {
        if (table[static_cast<unsigned char>(text[i])] < 0)
            return Failure("Invalid byte at offset " + std::to_string(i));
    }
    std::size_t pad_len = text.size() - data_len;
    // One symbol left in a group holds six bits, not a whole byte, so such a length is invalid in
    // either mode.
    if (data_len % 4 == 1) return Failure("Invalid input length");
    // Padded text must fill its last group of four: 6 symbols need 2 '=', 7 need 1, 8 need none.
    // Unpadded text must have no '=' at all.
    std::size_t wanted_pad = padding == Base64Padding::padded ? (4 - data_len % 4) % 4 : 0;
    if (pad_len != wanted_pad) return Failure("Invalid padding");

    Bytes out;
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    // Example: "QQ" gives 12 bits, emits one byte and leaves 4 pending bits that are zero, so it
    // decodes; "QR" leaves a pending 1 and the check after the loop refuses it.
    for (std::size_t i = 0; i < data_len; ++i) {
        // Only the low 24 bits are kept; bits counts the pending bits, and once 8 or more are
        // pending the top 8 leave as a byte.
        acc = (acc << 6 | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])])) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // Canonical form: the bits of the last symbol that do not make a whole byte must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return Failure("Invalid last symbol at offset " + std::to_string(data_len - 1));
    return out;
}

std::string hex_encode(std::string_view data) {
    return hex_of(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

std::string hex_encode(const Bytes& data) { return hex_of(data.data(), data.size()); }

Result<Bytes> hex_decode(std::string_view text) {
    // Every character is checked before the length, so "0g1" reports the bad character rather than
    // the odd count.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hex_value(text[i]) < 0) return Failure("Invalid character at position " + std::to_string(i));
    }
    if (text.size() % 2 != 0) return Failure("Odd number of digits");
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1])));
    return out;
}

// Accepts either case; hex_encode always writes lower case.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

std::string_view trim_ascii_white_space(std::string_view text) {
    // Trims only these six ASCII characters; any other byte, including non-ASCII spaces, is kept.
    const auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && white(text.front())) text.remove_prefix(1);
    while (!text.empty() && white(text.back())) text.remove_suffix(1);
    return text;
}

// Folds only ASCII A to Z; every other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Well-formed UTF-8 as the JSON writer's own decoder accepts it: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // The second byte's range narrows for four lead bytes. It must be at least A0 after E0, at
        // most 9F after ED, at least 90 after F0 and at most 8F after F4. This rules out overlong
        // forms, surrogates and values above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        // C0 and C1 could only start overlong two-byte forms, so two-byte leads start at C2.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Continuation bytes 80 to BF and leads F5 and up never start a character.
            return false;
        }
        // A sequence cut off by the end of the text is refused before any byte past the end is
        // read.
        if (i + len > n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The default provider's SHA-256 cannot fail on an in-memory input; nothing sensible remains if it does.
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != 32) std::abort();
    // The 32-byte digest becomes 64 lower-case hex characters.
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace bm
