/*
 * Serialises a Json tree compactly by appending straight into one output string. Strings take a
 * fast path: eight bytes at a time are checked for anything needing an escape, and clean text is
 * copied whole. Only text past the first such byte is checked for valid UTF-8 and escaped byte by
 * byte. Objects and arrays recurse through append_compact. Invalid UTF-8, floats and other rare
 * kinds go to dump_compact, so the output stays byte-for-byte equal to it.
 */
#include "store/compact_json.hpp"

#include "common/encoding.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace bm {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Standard word trick: a zero byte borrows in the subtraction and keeps its high bit in ~v, which
// sets that byte's high bit in the result.
constexpr bool has_zero_byte(std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; }

// True when none of the eight bytes needs a look: no control character, quote, backslash or non-ASCII byte.
constexpr bool plain_word(std::uint64_t v) {
    // Subtracting 0x20 from every byte sets a high bit where a byte below 0x20 sits. Bytes with
    // their own high bit set are caught by the last test on the next line.
    const bool control = ((v - kOnes * 0x20) & ~v & kHighs) != 0;
    // XOR with a word full of quotes turns each quote byte into zero, so has_zero_byte finds it.
    // The same holds for backslashes.
    return !control && !has_zero_byte(v ^ (kOnes * '"')) && !has_zero_byte(v ^ (kOnes * '\\')) && (v & kHighs) == 0;
}

constexpr bool needs_look(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// Where the first byte that needs a look stands, or the size when there is none.
std::size_t first_look(std::string_view s) {
    std::size_t i = 0;
    // A word that fails only says some byte in it needs a look. The byte loop below then finds
    // which one, and it also scans the last one to seven bytes.
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (!plain_word(word)) break;
    }
    while (i < s.size() && !needs_look(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out.append("\\\"", 2); return;
        case '\\': out.append("\\\\", 2); return;
        case '\b': out.append("\\b", 2); return;
        case '\t': out.append("\\t", 2); return;
        case '\n': out.append("\\n", 2); return;
        case '\f': out.append("\\f", 2); return;
        case '\r': out.append("\\r", 2); return;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escaped, 6);
        }
    }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 24 characters hold every 64-bit integer
    out.append(digits, end);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    std::size_t look = first_look(text);
    out.push_back('"');
    // Pure printable ASCII without quotes or backslashes is copied in one append.
    if (look == text.size()) {
        out.append(text);
        out.push_back('"');
        return;
    }
    // The prefix before `look` is plain ASCII, so validity is checked only from there on.
    if (!valid_utf8(text.substr(look))) {
        // Broken text is rare and its replacement rules are the JSON library's; let it write this one.
        out.pop_back();
        out += dump_compact(Json(std::string(text)));
        return;
    }
    out.append(text.data(), look);
    // `run` marks the start of the unescaped span not yet copied. For "a\nb": look=1 and "a" is
    // already out. At i=1 the empty span is copied, then \n is escaped and run=2. The final append
    // adds "b" and the closing quote.
    std::size_t run = look;
    for (std::size_t i = look; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes of 0x80 and above were validated above, so they are copied raw.
        if (c >= 0x20 && c != '"' && c != '\\') continue;  // multi-byte characters pass through as they are
        out.append(text.data() + run, i - run);
        append_escape(out, c);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void append_compact(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out.append("null", 4); return;
        case Json::value_t::boolean:
            if (value.get<bool>()) out.append("true", 4);
            else out.append("false", 5);
            return;
        case Json::value_t::number_integer: append_integer(out, value.get<Json::number_integer_t>()); return;
        case Json::value_t::number_unsigned: append_integer(out, value.get<Json::number_unsigned_t>()); return;
        case Json::value_t::string: append_json_string(out, value.get_ref<const Json::string_t&>()); return;
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, key);
                out.push_back(':');
                append_compact(out, member);
            }
            out.push_back('}');
            return;
        }
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const Json& item : value.get_ref<const Json::array_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_compact(out, item);
            }
            out.push_back(']');
            return;
        }
        default:
            // Floats (the library's shortest round-trip form) and the kinds a stored document never holds.
            out += dump_compact(value);
            return;
    }
}

}  // namespace bm
