/*
 * Parses outside JSON under a nesting limit with failures that quote no input, frees and prints
 * values without throwing, compares them by kind, and reads command fields leniently or strictly.
 * parse_json drives LimitedReader through nlohmann's SAX parser and, on a depth stop, rescans the
 * text with depth_breach for the place. text_field trims and counts code points through
 * code_point_at, and uuid_field builds on it.
 */
#include "common/json.hpp"

#include <algorithm>

#include "common/random.hpp"

namespace bm {

namespace {

// Builds the value like nlohmann's own DOM reader, but stops at the nesting limit and keeps the error's
// position and kind instead of its text (which quotes the input).
class LimitedReader : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;
    // The false tells nlohmann's DOM builder not to throw on a parse error, so the error comes
    // back through parse_error and a false result.
    LimitedReader(Json& root, std::size_t max_depth) : Base(root, false), max_depth_(max_depth) {}

    bool start_object(std::size_t len) {
        // Returning false stops the SAX parse at once; the flag lets parse_json tell this stop
        // from a syntax error.
        if (++depth_ > max_depth_) {
            too_deep_ = true;
            return false;
        }
        return Base::start_object(len);
    }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t len) {
        if (++depth_ > max_depth_) {
            too_deep_ = true;
            return false;
        }
        return Base::start_array(len);
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& /*last_token*/, const Exception& ex) {
        position_ = position;
        description_ = describe_json_syntax_error(ex);
        // An empty token is passed on, so no input text reaches the base's exception.
        return Base::parse_error(position, std::string(), ex);
    }

    bool too_deep() const { return too_deep_; }
    std::size_t position() const { return position_; }
    const std::string& description() const { return description_; }

private:
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
    std::size_t position_ = 0;
    std::string description_;
};

}  // namespace

std::string describe_json_syntax_error(const nlohmann::detail::exception& ex) {
    // This one exception id gets a sentence written here instead of one trimmed from the library's
    // text.
    if (ex.id == 406) return "number out of range";
    std::string text = ex.what();
    // With a position prefix, everything up to the ": " after ", column " goes, taking the tag and
    // the place; otherwise only the bracketed tag up to "] " is cut.
    if (auto column = text.find(", column "); column != std::string::npos) {
        if (auto colon = text.find(": ", column); colon != std::string::npos) text.erase(0, colon + 2);
    } else if (auto tag_end = text.find("] "); tag_end != std::string::npos) {
        text.erase(0, tag_end + 2);
    }
    // The library's text ends with a quote of the last token read, after "; last read", which is
    // dropped.
    if (auto quote = text.find("; last read"); quote != std::string::npos) text.erase(quote);
    return text;
}

std::string json_place(std::string_view text, std::size_t position) {
    position = std::min(position, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < position; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(position - line_start);
}

namespace {

// Where the nesting first goes deeper than the limit (strings skipped), as a count of characters read.
std::size_t depth_breach(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // A backslash skips the next character, so an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Returns the count read through the breaching bracket, like the reader's positions:
            // with limit 1, "[[" gives 2.
            if (++depth > max_depth) return i + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return text.size();
}

bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

bool integers_equal(const Json& a, const Json& b) {
    if (a.is_number_unsigned() && b.is_number_unsigned())
        return a.get<Json::number_unsigned_t>() == b.get<Json::number_unsigned_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned())
        return a.get<Json::number_integer_t>() == b.get<Json::number_integer_t>();
    // Mixed signed and unsigned: a negative signed value never equals an unsigned one; otherwise
    // both compare as unsigned.
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    auto sv = s.get<Json::number_integer_t>();
    return sv >= 0 && static_cast<Json::number_unsigned_t>(sv) == u.get<Json::number_unsigned_t>();
}

// Decodes one code point at `i` (valid UTF-8 assumed; a broken byte counts as itself) and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    // A lead byte of 110xxxxx gives 2 bytes, 1110xxxx 3 and 11110xxx 4; any other non-ASCII lead
    // is taken as broken.
    std::size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
    // A broken lead, a sequence cut off by the end or a missing continuation reads as U+FFFD of
    // one byte, so callers always advance and read the next byte afresh.
    if (len == 1 || i + len > s.size()) return {0xFFFD, 1};
    // The lead keeps its 7 - len low bits: "é" as C3 A9 starts from 0xC3 & 0x1F = 0x03 and ends as
    // (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

const Json* first_with_id(std::span<const Json> rooms, std::string_view id, bool chat_only) {
    for (const Json& room : rooms) {
        // A room without a string id reads as empty text, so an empty id matches it; the first
        // match in array order wins.
        if (str_field(room, "id") != id) continue;
        if (chat_only && str_field(room, "type") != "chat") continue;
        return &room;
    }
    return nullptr;
}

void remove_matching(Json& array, std::string_view key, std::string_view id) {
    if (!array.is_array()) return;
    auto& items = array.get_ref<Json::array_t&>();
    // remove_if keeps the remaining items in their order, and every matching item goes.
    items.erase(std::remove_if(items.begin(), items.end(), [&](const Json& e) { return str_field(e, key) == id; }),
                items.end());
}

}  // namespace

Status refuse_nul_byte(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return success();
    // Counted like the reader's positions: characters read, the NUL included.
    return Failure("unexpected NUL byte at " + json_place(text, nul + 1));
}

Result<Json> parse_json(std::string_view text, std::size_t max_depth) {
    if (Status clean = refuse_nul_byte(text); !clean) return std::move(clean).error();
    Json root;
    LimitedReader reader(root, max_depth);
    bool ok = false;
    try {
        // sax_parse reads the text as one value in strict mode, so anything but white space after
        // it makes the parse fail.
        ok = Json::sax_parse(text.begin(), text.end(), &reader);
    } catch (const std::exception&) {
        // Only the size checks of the reader and refused allocations throw; they cannot be reached from text, but
        // stay inside. What was read so far goes without allocating more.
        release_json(root);
        return Failure("JSON value too large");
    }
    // Depth is checked before `ok`, since a depth stop also makes the parse return false; the
    // reader keeps no place for it, so depth_breach rescans the text.
    if (reader.too_deep())
        return Failure("JSON nesting deeper than " + std::to_string(max_depth) + " levels at " +
                       json_place(text, depth_breach(text, max_depth)));
    if (!ok) return Failure(reader.description() + " at " + json_place(text, reader.position()));
    return root;
}

void release_json(Json& value) noexcept {
    // nlohmann's destructor moves a container's children to a stack of its own, which allocates; emptied children
    // first, a container's own destruction allocates nothing.
    if (value.is_array()) {
        auto& items = value.get_ref<Json::array_t&>();
        // Recursion goes as deep as the value nests; children are emptied before their container
        // is cleared.
        for (Json& item : items) release_json(item);
        items.clear();
    } else if (value.is_object()) {
        auto& members = value.get_ref<Json::object_t&>();
        for (auto& [key, member] : members) release_json(member);
        members.clear();
    }
    value = nullptr;
}

std::string dump_compact(const Json& value) {
    try {
        // Indent -1 gives one line with no added spaces; replace writes U+FFFD for invalid UTF-8
        // instead of throwing.
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";  // only allocation failure remains possible
    }
}

std::string dump_pretty(const Json& value) {
    try {
        return value.dump(2, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";
    }
}

bool json_equal(const Json& a, const Json& b) {
    // Integers are handled first so an integer and a float never compare equal, while signed and
    // unsigned integers of one value do: 1 and 1u are equal, 1 and 1.0 are not.
    if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::array: {
            const auto& x = a.get_ref<const Json::array_t&>();
            const auto& y = b.get_ref<const Json::array_t&>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!json_equal(x[i], y[i])) return false;
            return true;
        }
        case Json::value_t::object: {
            const auto& x = a.get_ref<const Json::object_t&>();
            const auto& y = b.get_ref<const Json::object_t&>();
            if (x.size() != y.size()) return false;
            // Objects are std::maps sorted by key, so equal objects list the same keys in the same
            // order and can be walked in step.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->first != j->first || !json_equal(i->second, j->second)) return false;
            return true;
        }
        default:
            return a == b;  // null, boolean, float, string, binary: nlohmann compares these by kind already
    }
}

const Json* find_field(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto& obj = value.get_ref<const Json::object_t&>();
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &it->second;
}

const Json& field_or_null(const Json& value, std::string_view key) {
    // One static null serves every miss, so the returned reference stays valid for the life of the
    // program.
    static const Json null_value;
    const Json* found = find_field(value, key);
    return found != nullptr ? *found : null_value;
}

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    }
    return std::nullopt;
}

std::string_view str_field(const Json& value, std::string_view key) {
    const Json* field = find_field(value, key);
    if (field == nullptr || !field->is_string()) return {};
    // The view points into the value's own string, so it lives only as long as that value stays
    // unchanged; the span of array_field borrows the same way.
    return field->get_ref<const std::string&>();
}

std::span<const Json> array_field(const Json& value, std::string_view key) {
    const Json* field = find_field(value, key);
    if (field == nullptr || !field->is_array()) return {};
    const auto& items = field->get_ref<const Json::array_t&>();
    return {items.data(), items.size()};
}

Result<Json*> state_array(Json& document, std::string_view key) {
    if (document.is_object()) {
        auto& obj = document.get_ref<Json::object_t&>();
        auto it = obj.find(std::string(key));
        // The pointer points into `document`; a missing key, a non-array value and a non-object
        // document all give the same failure.
        if (it != obj.end() && it->second.is_array()) return &it->second;
    }
    return Failure("Invalid state: " + std::string(key));
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    // A broken byte reads as U+FFFD, which is not white space, so trimming stops there.
    while (begin < text.size()) {
        auto [cp, len] = code_point_at(text, begin);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Backs up over at most three continuation bytes to find where the last character starts.
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start])) && end - start < 4) --start;
        auto [cp, len] = code_point_at(text, start);
        // If the bytes from that start do not decode to exactly the rest, or the character is not
        // white space, the end stays.
        if (start + len != end || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::size_t count_code_points(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        i += code_point_at(utf8, i).second;
        ++count;
    }
    return count;
}

Result<std::string> text_field(const Json& value, std::string_view key, std::size_t min_chars,
                               std::size_t max_chars) {
    const Json* field = find_field(value, key);
    if (field == nullptr || !field->is_string()) return Failure("Invalid " + std::string(key));
    // The bounds apply to the trimmed text, and the trimmed text is what is returned.
    std::string_view trimmed = trim_white_space(field->get_ref<const std::string&>());
    std::size_t chars = count_code_points(trimmed);
    // Both bounds are inclusive: with 1 and 3, "  ab " trims to "ab", two code points, and passes.
    if (chars < min_chars || chars > max_chars) return Failure("Invalid " + std::string(key));
    return std::string(trimmed);
}

Result<std::string> uuid_field(const Json& value, std::string_view key) {
    Result<std::string> text = text_field(value, key, 36, 36);
    if (!text) return text;
    Result<Bytes> parsed = parse_hyphenated_uuid(*text);
    // The parser's failure is passed on as it is; on success the text, not the parsed bytes, is
    // returned.
    if (!parsed) return std::move(parsed).error();
    return text;
}

const Json* find_chat_room(std::span<const Json> rooms, std::string_view id) { return first_with_id(rooms, id, true); }

const Json* find_room(std::span<const Json> rooms, std::string_view id) { return first_with_id(rooms, id, false); }

void remove_by_id(Json& array, std::string_view id) { remove_matching(array, "id", id); }

void remove_by_room_id(Json& array, std::string_view id) { remove_matching(array, "roomId", id); }

}  // namespace bm
