// Reaction emoji test. The only file that includes ICU: segmentation and emoji properties live here.
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "domain/message_actions.hpp"

namespace bm {
namespace {

constexpr std::size_t kMaxReactionCodePoints = 80;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// "<:" name ":" uuid ">" with a name of 2 to 32 of [a-z0-9_] and a lower-case hyphenated UUID. The custom
// emoji is not looked up: a reference to an emoji that does not exist is still a valid reaction.
bool is_custom_emoji_reference(std::string_view text) {
    constexpr std::size_t kUuidLength = 36;
    if (text.size() < 2 + 2 + 1 + kUuidLength + 1) return false;
    if (text.substr(0, 2) != "<:" || text.back() != '>') return false;
    const std::size_t name_end = text.find(':', 2);
    if (name_end == std::string_view::npos) return false;
    const std::size_t name_length = name_end - 2;
    if (name_length < 2 || name_length > 32) return false;
    for (std::size_t i = 2; i < name_end; ++i)
        if (!is_name_char(text[i])) return false;
    const std::string_view uuid = text.substr(name_end + 1, text.size() - name_end - 2);
    if (uuid.size() != kUuidLength) return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_slot ? uuid[i] != '-' : !is_lower_hex(uuid[i])) return false;
    }
    return true;
}

// Creating a character break iterator loads rule data; keep one per thread since iterators are not
// thread-safe.
icu::BreakIterator* grapheme_iterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return iterator.get();
}

bool is_single_grapheme(const icu::UnicodeString& text) {
    if (text.isEmpty()) return false;
    icu::BreakIterator* iterator = grapheme_iterator();
    if (iterator == nullptr) return false;
    iterator->setText(text);
    iterator->first();
    const int32_t first_end = iterator->next();
    return first_end == text.length();
}

bool is_keycap_base(UChar32 c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; }

// Somewhere in the text: an Extended_Pictographic or Regional_Indicator code point, or a keycap sequence
// (digit, "#" or "*", an optional U+FE0F, then U+20E3).
bool contains_emoji(const icu::UnicodeString& text) {
    const int32_t length = text.length();
    for (int32_t i = 0; i < length; i = text.moveIndex32(i, 1)) {
        const UChar32 c = text.char32At(i);
        if (u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) || u_hasBinaryProperty(c, UCHAR_REGIONAL_INDICATOR))
            return true;
        if (!is_keycap_base(c)) continue;
        int32_t next = text.moveIndex32(i, 1);
        if (next < length && text.char32At(next) == 0xFE0F) next = text.moveIndex32(next, 1);
        if (next < length && text.char32At(next) == 0x20E3) return true;
    }
    return false;
}

}  // namespace

bool validate_reaction_emoji(std::string_view text) {
    // Bounds the work per reaction before any segmentation.
    if (count_code_points(text) > kMaxReactionCodePoints) return false;
    if (is_custom_emoji_reference(text)) return true;
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    return is_single_grapheme(unicode) && contains_emoji(unicode);
}

}  // namespace bm
