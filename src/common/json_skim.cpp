// A reader that checks a text by the same grammar as `parse_json` (nlohmann's reader with the nesting limit) but
// keeps nothing of it except a few top-level values. nlohmann's lexer copies every character of a string into a
// buffer of its own, one call per character; here a string is checked where it lies, and only the strings asked
// for are copied.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/json_skim.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bm {

namespace {

// Which bytes end a plain run inside a string: the quote, the backslash, control characters and every byte of a
// multi-byte character (checked on its own).
constexpr std::array<bool, 256> kStringStops = [] {
    std::array<bool, 256> stops{};
    for (int c = 0; c < 256; ++c) stops[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return stops;
}();

class Skimmer {
public:
    Skimmer(std::string_view text, std::span<const std::string_view> keys, std::size_t max_depth)
        : p_(text.data()), end_(text.data() + text.size()), keys_(keys), max_depth_(max_depth) {}

    // The whole text: an optional byte order mark, one value, white space around it.
    bool run(Json& kept) {
        if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
            if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
                return false;
            p_ += 3;
        }
        skip_white_space();
        if (p_ == end_) return false;
        if (*p_ == '{') {
            kept = Json::object();
            if (!object(0, &kept)) return false;
        } else if (!value(0)) {
            return false;
        }
        skip_white_space();
        return p_ == end_;
    }

private:
    void skip_white_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool value(std::size_t depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(depth, nullptr);
            case '[': return array(depth);
            case '"': return string(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // At '[' or '{': the items up to `close`, one level deeper, each read by `item` (white space around it skipped).
    template <class Item>
    bool items(std::size_t depth, char close, Item item) {
        if (++depth > max_depth_) return false;
        ++p_;
        skip_white_space();
        if (p_ != end_ && *p_ == close) {
            ++p_;
            return true;
        }
        for (;;) {
            if (!item(depth)) return false;
            skip_white_space();
            if (p_ == end_) return false;
            if (*p_ == close) {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            skip_white_space();
        }
    }

    bool array(std::size_t depth) {
        return items(depth, ']', [&](std::size_t inner) { return value(inner); });
    }

    // At '{'. With `kept`, this is the top-level object and the values under the asked keys go there.
    bool object(std::size_t depth, Json* kept) {
        std::string key;
        return items(depth, '}', [&](std::size_t inner) {
            if (p_ == end_ || *p_ != '"') return false;
            if (!string(kept ? &key : nullptr)) return false;
            skip_white_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_white_space();
            if (!kept || !asked(key)) return value(inner);
            // A repeated key keeps its last value, as the full reader does.
            Json& slot = (*kept)[key];
            if (p_ != end_ && *p_ == '"') {
                std::string text;
                if (!string(&text)) return false;
                slot = std::move(text);
                return true;
            }
            slot = nullptr;
            return value(inner);
        });
    }

    bool asked(const std::string& key) const {
        for (std::string_view k : keys_)
            if (k == key) return true;
        return false;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; the full reader refuses one that is too large for a double.
    bool number() {
        const char* start = p_;
        bool integer = true;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_ || !digit(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        if (p_ != end_ && *p_ == '.') {
            integer = false;
            ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        // A short integer fits 64 bits; the full reader takes any other number as a double.
        if (integer && p_ - start <= 19) return true;
        const std::string token(start, p_);
        return std::isfinite(std::strtod(token.c_str(), nullptr));
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u"; -1 when they are not.
    int code_unit() {
        if (end_ - p_ < 4) return -1;
        int unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(p_[i]);
            if (h < 0) return -1;
            unit = unit * 16 + h;
        }
        p_ += 4;
        return unit;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // After a backslash: one escape, decoded into `out` when given. A high surrogate must be followed by an
    // escaped low one, and a low one never stands alone.
    bool escape(std::string* out) {
        if (p_ == end_) return false;
        const char c = *p_++;
        char plain = 0;
        switch (c) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return false;
        }
        if (c != 'u') {
            if (out) out->push_back(plain);
            return true;
        }
        const int first = code_unit();
        if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return false;
        std::uint32_t cp = static_cast<std::uint32_t>(first);
        if (first >= 0xD800 && first <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            const int second = code_unit();
            if (second < 0xDC00 || second > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        return true;
    }

    static bool in(unsigned char b, unsigned char low, unsigned char high) { return b >= low && b <= high; }

    // One multi-byte character by the ranges of well-formed UTF-8 (no overlong forms, no surrogates, nothing
    // past U+10FFFF), copied into `out` when given.
    bool character(std::string* out) {
        const auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
        const unsigned char lead = b(0);
        std::ptrdiff_t n = 0;
        unsigned char low = 0x80, high = 0xBF;  // of the second byte
        if (in(lead, 0xC2, 0xDF)) {
            n = 2;
        } else if (in(lead, 0xE0, 0xEF)) {
            n = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (in(lead, 0xF0, 0xF4)) {
            n = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (end_ - p_ < n || !in(b(1), low, high)) return false;
        for (std::ptrdiff_t i = 2; i < n; ++i)
            if (!in(b(i), 0x80, 0xBF)) return false;
        if (out) out->append(p_, static_cast<std::size_t>(n));
        p_ += n;
        return true;
    }

    // Sixteen bytes at a time where the processor compares them at once (every x86-64 one does), then byte by byte
    // to the stop.
    void skip_plain() {
#if defined(__SSE2__)
        // As signed bytes, the control characters and every byte of a multi-byte character are below the space.
        const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        while (end_ - p_ >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            const __m128i stops = _mm_or_si128(_mm_cmplt_epi8(bytes, space),
                                               _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
            if (const int found = _mm_movemask_epi8(stops); found != 0) {
                p_ += std::countr_zero(static_cast<unsigned>(found));
                return;
            }
            p_ += 16;
        }
#endif
        while (p_ != end_ && !kStringStops[static_cast<unsigned char>(*p_)]) ++p_;
    }

    // At '"': the string, decoded into `out` when given.
    bool string(std::string* out) {
        ++p_;
        if (out) out->clear();
        for (;;) {
            const char* run = p_;
            skip_plain();
            if (out) out->append(run, p_);
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                ++p_;
                if (!escape(out)) return false;
            } else if (c < 0x20 || !character(out)) {
                return false;
            }
        }
    }

    const char* p_;
    const char* end_;
    std::span<const std::string_view> keys_;
    std::size_t max_depth_;
};

}  // namespace

Result<Json> skim_json(std::string_view text, std::span<const std::string_view> keys, std::size_t max_depth) {
    Json kept;
    // A NUL byte is refused wherever it stands, as `parse_json` refuses it.
    if (text.find('\0') != std::string_view::npos) return Failure("Invalid JSON");
    if (!Skimmer(text, keys, max_depth).run(kept)) return Failure("Invalid JSON");
    return kept;
}

}  // namespace bm
