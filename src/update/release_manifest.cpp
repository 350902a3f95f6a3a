/*
 * Parses the two flat JSON records of a release, the signed envelope and the manifest inside it,
 * by driving nlohmann's SAX parser with a RecordReader over a table of field names and kinds.
 * read_record returns one FieldValue per table entry, in table order, and parse_signed and
 * parse_manifest copy those slots out by index, so each table's order must match the indexes used
 * there. manifest_to_pretty_json writes a manifest back out with the same escaping used in error
 * messages. read_release_key turns a hexadecimal key file into bytes after a UTF-8 check, and
 * artifact_name maps a target triple to a binary file name.
 */
#include "update/release_manifest.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"

namespace bm {

namespace {

// The kind decides which FieldValue member receives the value, which JSON types are accepted and
// which range applies.
enum class FieldKind { text, u32, u64, i64 };

struct FieldDescriptor {
    std::string_view name;
    FieldKind kind;
};

// Each field gets one slot, and only the member that matches its kind is filled; the other members
// keep their zero or empty defaults.
struct FieldValue {
    std::string text;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
};

// The index here is the array position and the slot parse_signed reads: v[0] is payload and v[1]
// is signature.
constexpr std::array<FieldDescriptor, 2> kSignedFields{{
    {"payload", FieldKind::text},
    {"signature", FieldKind::text},
}};

// The position in this table is the element position in the array form and the slot index
// parse_manifest reads; for example, v[5] is expires_at.
constexpr std::array<FieldDescriptor, 9> kManifestFields{{
    {"schema", FieldKind::u32},
    {"version", FieldKind::text},
    {"target", FieldKind::text},
    {"store_format", FieldKind::u32},
    {"sequence", FieldKind::u64},
    {"expires_at", FieldKind::i64},
    {"url", FieldKind::text},
    {"sha256", FieldKind::text},
    {"size", FieldKind::u64},
}};

// Gives the type named after "expected" in error messages; the return after the switch covers a
// value outside the enumerators.
std::string_view expected_of(FieldKind kind) {
    switch (kind) {
        case FieldKind::text: return "a string";
        case FieldKind::u32: return "u32";
        case FieldKind::u64: return "u64";
        case FieldKind::i64: return "i64";
    }
    return "a value";
}

// Reached only for u32 and u64, because number_unsigned handles text and i64 before it calls this;
// for example, 4294967296 given for schema exceeds the u32 bound.
std::uint64_t max_of(FieldKind kind) {
    return kind == FieldKind::u32 ? 0xFFFFFFFFull : 0xFFFFFFFFFFFFFFFFull;
}

// Escapes a JSON string's content for "release.json" and for quoting untrusted keys in errors: the quotation
// mark, the backslash and every control character below U+0020.
void append_escaped(std::string& out, std::string_view text) {
    // Works byte by byte: bytes at 0x80 and above are copied unchanged, so multi-byte UTF-8 text
    // passes through intact.
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
}

// Reads one flat record straight from the SAX events, so that a key given twice is seen (a DOM keeps only the
// last one) and the first fault in reading order is the one reported.
class RecordReader {
public:
    using Json = nlohmann::json;

    // Holds a span over the caller's table and a view of the record name, so both must outlive the
    // reader; values_ and seen_ get one entry per field.
    RecordReader(std::string_view record, std::span<const FieldDescriptor> fields)
        : record_(record), fields_(fields), values_(fields.size()), seen_(fields.size(), false) {}

    // null, booleans and binary fit no field kind, so scalar reports each of them as a type error.
    bool null() { return scalar("null"); }
    bool boolean(bool value) { return scalar(value ? "boolean `true`" : "boolean `false`"); }
    // Only negative values are handled here; non-negative ones go to number_unsigned, so ranges
    // are checked in one place. A value of -5 is stored for expires_at but fails for size.
    bool number_integer(Json::number_integer_t value) {
        if (depth_ == 0) return fail("invalid type: integer, expected " + record_name());
        if (value >= 0) return number_unsigned(static_cast<Json::number_unsigned_t>(value));
        auto* field = begin_value();
        if (!field) return false;
        if (field->kind != FieldKind::i64)
            return fail("invalid value: integer `" + std::to_string(value) + "`, expected " +
                        std::string(expected_of(field->kind)) + field_suffix(*field));
        values_[current_].signed_value = value;
        return true;
    }
    // An i64 field accepts values up to INT64_MAX; u32 and u64 fields are bounded by max_of.
    bool number_unsigned(Json::number_unsigned_t value) {
        if (depth_ == 0) return fail("invalid type: integer, expected " + record_name());
        auto* field = begin_value();
        if (!field) return false;
        if (field->kind == FieldKind::text)
            return fail("invalid type: integer `" + std::to_string(value) + "`, expected a string" +
                        field_suffix(*field));
        if (field->kind == FieldKind::i64) {
            if (value > static_cast<std::uint64_t>(INT64_MAX))
                return fail("invalid value: integer `" + std::to_string(value) + "`, expected i64" +
                            field_suffix(*field));
            values_[current_].signed_value = static_cast<std::int64_t>(value);
            return true;
        }
        if (value > max_of(field->kind))
            return fail("invalid value: integer `" + std::to_string(value) + "`, expected " +
                        std::string(expected_of(field->kind)) + field_suffix(*field));
        values_[current_].unsigned_value = value;
        return true;
    }
    // raw is the number as written: "1e3" contains an exponent and is reported as floating point,
    // while "18446744073709551616" has none and is reported as an integer out of range for numeric
    // fields.
    bool number_float(Json::number_float_t, const std::string& raw) {
        // The reader turns an integer too large for 64 bits into a float; report it as the integer it was written as.
        bool written_as_integer = raw.find_first_of(".eE") == std::string::npos;
        if (depth_ == 0)
            return fail(std::string(written_as_integer ? "invalid type: integer" : "invalid type: floating point") +
                        ", expected " + record_name());
        auto* field = begin_value();
        if (!field) return false;
        if (written_as_integer && field->kind != FieldKind::text)
            return fail("invalid value: integer out of range, expected " + std::string(expected_of(field->kind)) +
                        field_suffix(*field));
        return fail("invalid type: floating point, expected " + std::string(expected_of(field->kind)) +
                    field_suffix(*field));
    }
    // The text is moved out of the parser's buffer instead of being copied.
    bool string(std::string& value) {
        if (depth_ == 0) return fail("invalid type: string, expected " + record_name());
        auto* field = begin_value();
        if (!field) return false;
        if (field->kind != FieldKind::text)
            return fail("invalid type: string, expected " + std::string(expected_of(field->kind)) +
                        field_suffix(*field));
        values_[current_].text = std::move(value);
        return true;
    }
    bool binary(Json::binary_t&) { return scalar("bytes"); }

    bool start_object(std::size_t) { return open("map", false); }
    // In object form, the key only selects the slot; seen_ is set when the value arrives, so a
    // repeated key is caught once its first value has been read.
    bool key(std::string& name) {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].name != name) continue;
            if (seen_[i]) return fail("duplicate field `" + std::string(name) + "`");
            current_ = i;
            return true;
        }
        std::string message = "unknown field `";
        // The unknown key is cut to 64 bytes and escaped before it is quoted, so the message
        // length stays bounded and no raw control characters enter it.
        append_escaped(message, name.size() > 64 ? std::string_view(name).substr(0, 64) : std::string_view(name));
        message += "`, expected ";
        // Lists every expected name; for Signed, this gives "expected `payload` or `signature`".
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i > 0) message += i + 1 == fields_.size() ? " or " : ", ";
            message += "`" + std::string(fields_[i].name) + "`";
        }
        return fail(message);
    }
    // Every field is required, and the first missing one in table order is named.
    bool end_object() {
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (!seen_[i]) return fail("missing field `" + std::string(fields_[i].name) + "`");
        depth_ = 0;
        complete_ = true;
        return true;
    }
    bool start_array(std::size_t) { return open("sequence", true); }
    // Surplus elements are already refused in begin_value, so only a shortfall remains; for
    // example, seven manifest elements give "invalid length 7, expected struct Manifest with 9
    // elements".
    bool end_array() {
        if (next_element_ < fields_.size())
            return fail("invalid length " + std::to_string(next_element_) + ", expected " + record_name() +
                        " with " + std::to_string(fields_.size()) + " elements");
        depth_ = 0;
        complete_ = true;
        return true;
    }
    // Keeps only the position and description and returns false to stop the parse; failure()
    // builds the message afterwards.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        syntax_position_ = position;
        syntax_description_ = describe_json_syntax_error(ex);
        return false;
    }

    // The failure after the reader stopped early (`text` is the input, for the syntax error's place).
    Failure failure(std::string_view text) const {
        // A field error comes first, then a syntax error with its place; anything else counts as
        // input that ended early.
        if (error_) return Failure(*error_);
        if (syntax_description_) return Failure(*syntax_description_ + " at " + json_place(text, syntax_position_));
        return Failure("EOF while parsing a value");
    }
    // Requires the record's closing event and no recorded field error.
    bool complete() const { return complete_ && !error_; }
    const std::vector<FieldValue>& values() const { return values_; }

private:
    std::string record_name() const { return "struct " + std::string(record_); }
    static std::string field_suffix(const FieldDescriptor& field) {
        return " for field `" + std::string(field.name) + "`";
    }

    // Keeps only the first message, so events that come after a fault cannot replace it; it always
    // returns false, which ends the SAX parse.
    bool fail(std::string message) {
        if (!error_) error_ = std::move(message);
        return false;
    }

    // The field the next value at depth 1 belongs to; nullptr (and a failure) for an element past the last.
    const FieldDescriptor* begin_value() {
        // In array form, the element position chooses the field; in object form, current_ was
        // already set by key().
        if (array_form_) {
            if (next_element_ >= fields_.size()) {
                fail("trailing characters: more than " + std::to_string(fields_.size()) + " elements in " +
                     record_name());
                return nullptr;
            }
            current_ = next_element_++;
        }
        // Marking the field as seen here feeds both the duplicate check in key() and the
        // missing-field check in end_object().
        seen_[current_] = true;
        return &fields_[current_];
    }

    bool scalar(const std::string& kind) {
        // At depth 0, the record itself has the wrong type; deeper, the field that the value
        // landed on is blamed.
        if (depth_ == 0) return fail("invalid type: " + kind + ", expected " + record_name());
        auto* field = begin_value();
        if (!field) return false;
        return fail("invalid type: " + kind + ", expected " + std::string(expected_of(field->kind)) +
                    field_suffix(*field));
    }

    // The record itself opens at the top; an object or array as a field value is the wrong type.
    bool open(const std::string& kind, bool array_form) {
        // A nested object or array inside the record is a wrong-typed field value, and because the
        // first fault stops the parse, depth_ never exceeds 1.
        if (depth_ != 0) return scalar(kind);
        depth_ = 1;
        array_form_ = array_form;
        return true;
    }

    std::string_view record_;
    std::span<const FieldDescriptor> fields_;
    std::vector<FieldValue> values_;
    std::vector<bool> seen_;
    // 0 outside the record, 1 inside it.
    std::size_t depth_ = 0;
    bool array_form_ = false;
    // The slot the next value goes into.
    std::size_t current_ = 0;
    // The number of array elements read so far.
    std::size_t next_element_ = 0;
    bool complete_ = false;
    std::optional<std::string> error_;
    std::size_t syntax_position_ = 0;
    std::optional<std::string> syntax_description_;
};

// Returns the slots in the same order as `fields`, or the first fault found in reading order.
Result<std::vector<FieldValue>> read_record(std::string_view bytes, std::string_view record,
                                            std::span<const FieldDescriptor> fields) {
    // The reader would skip a byte-order mark silently; a manifest must be plain JSON.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
        return Failure("expected value at line 1, column 0");
    // NUL bytes are refused by the shared check before any parsing.
    if (Status clean = refuse_nul_byte(bytes); !clean) return std::move(clean).error();
    RecordReader reader(record, fields);
    bool ok = false;
    // Any exception the parser throws is reported as an oversized value.
    try {
        ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader);
    } catch (const std::exception&) {
        return Failure("JSON value too large");
    }
    // Both conditions are needed: the parser can finish without the reader having seen the record
    // close.
    if (!ok || !reader.complete()) return reader.failure(bytes);
    return reader.values();
}

// Decodes each sequence and checks it; for example, C3 A9 gives 0x03<<6 | 0x29 = 0xE9, which is at
// least 0x80 and so accepted, while C0 80 gives 0, which is overlong and rejected.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        char32_t min;
        // The lead byte sets the length and the smallest code point allowed for that length; a
        // stray continuation byte, or a byte of 0xF8 or more, is rejected.
        if ((b0 & 0xE0) == 0xC0) len = 2, min = 0x80;
        else if ((b0 & 0xF0) == 0xE0) len = 3, min = 0x800;
        else if ((b0 & 0xF8) == 0xF0) len = 4, min = 0x10000;
        else return false;
        // A sequence cut off by the end of the text is rejected.
        if (i + len > text.size()) return false;
        // 0x7F >> len keeps the lead byte's payload bits: 5 bits for a length of 2, 4 for 3, and 3
        // for 4.
        char32_t cp = b0 & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// The key is written as given, because only fixed field names are passed in; only the value is
// escaped. `last` leaves off the comma.
void append_text_line(std::string& out, std::string_view key, std::string_view value, bool last) {
    out += "  \"";
    out += key;
    out += "\": \"";
    append_escaped(out, value);
    out += last ? "\"\n" : "\",\n";
}

// Used for the u32, u64 and i64 fields; std::to_string gives plain decimal with a sign only for
// negative values.
template <typename Int>
void append_number_line(std::string& out, std::string_view key, Int value, bool last) {
    out += "  \"";
    out += key;
    out += "\": ";
    out += std::to_string(value);
    out += last ? "\n" : ",\n";
}

}  // namespace

Result<Signed> parse_signed(std::string_view bytes) {
    auto values = read_record(bytes, "Signed", kSignedFields);
    if (!values.ok()) return std::move(values).error();
    auto& v = *values;
    return Signed{std::move(v[0].text), std::move(v[1].text)};
}

Result<Manifest> parse_manifest(std::string_view bytes) {
    auto values = read_record(bytes, "Manifest", kManifestFields);
    if (!values.ok()) return std::move(values).error();
    auto& v = *values;
    Manifest m;
    // The narrowing is lossless, because the reader already limited the u32 fields to 0xFFFFFFFF.
    m.schema = static_cast<std::uint32_t>(v[0].unsigned_value);
    m.version = std::move(v[1].text);
    m.target = std::move(v[2].text);
    m.store_format = static_cast<std::uint32_t>(v[3].unsigned_value);
    m.sequence = v[4].unsigned_value;
    m.expires_at = v[5].signed_value;
    m.url = std::move(v[6].text);
    m.sha256 = std::move(v[7].text);
    m.size = v[8].unsigned_value;
    return m;
}

// The output starts {\n  "schema": 1,\n and ends with "size" followed by a line break and a
// closing brace with no trailing line break.
std::string manifest_to_pretty_json(const Manifest& m) {
    std::string out = "{\n";
    append_number_line(out, "schema", m.schema, false);
    append_text_line(out, "version", m.version, false);
    append_text_line(out, "target", m.target, false);
    append_number_line(out, "store_format", m.store_format, false);
    append_number_line(out, "sequence", m.sequence, false);
    append_number_line(out, "expires_at", m.expires_at, false);
    append_text_line(out, "url", m.url, false);
    append_text_line(out, "sha256", m.sha256, false);
    append_number_line(out, "size", m.size, true);
    out += "}";
    return out;
}

// An OS read error becomes its error text; the content must be UTF-8 before it is trimmed and
// hex-decoded, and the key's length is not checked here.
Result<Bytes> read_release_key(const std::filesystem::path& path) {
    std::string content;
    if (int err = read_whole_file(path, content); err != 0) return Failure(os_error_text(err));
    if (!is_valid_utf8(content)) return Failure("stream did not contain valid UTF-8");
    return hex_decode(trim_white_space(content));
}

// Matching is exact and case-sensitive; the two Linux triples share one binary name.
Result<std::string> artifact_name(std::string_view target) {
    if (target == "x86_64-pc-windows-msvc") return std::string("brindlemoor-server.exe");
    if (target == "x86_64-unknown-linux-gnu" || target == "aarch64-unknown-linux-gnu")
        return std::string("brindlemoor-server");
    return Failure("Unsupported release target");
}

}  // namespace bm
