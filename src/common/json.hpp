#pragma once
// JSON helpers shared by every module. Objects keep their keys sorted byte-wise (nlohmann::json's std::map).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/failure.hpp"

namespace bm {

using Json = nlohmann::json;

// Outside input is parsed with a nesting limit so a deep value can never crash the writer later.
constexpr std::size_t kInputJsonDepth = 128;

// Parses text; failures report the error kind and line/column only, never the text itself. Nothing but white
// space may follow the value.
Result<Json> parse_json(std::string_view text, std::size_t max_depth = kInputJsonDepth);

// nlohmann's reader takes a NUL byte where a token may start for the end of the input, so "{}\0junk" would pass
// for "{}". JSON text never holds a raw NUL (inside a string it must be escaped), so every reader refuses text
// that has one, before parsing.
Status refuse_nul_byte(std::string_view text);

// For readers that drive nlohmann's SAX parser themselves: the parser's sentence without its tag, its position
// prefix and its quote of the input, and the line/column of a position counted in characters read.
std::string describe_json_syntax_error(const nlohmann::detail::exception& ex);
std::string json_place(std::string_view text, std::size_t position);

// Compact and two-space pretty output; never throws (invalid UTF-8 is replaced).
std::string dump_compact(const Json& value);
// Frees a value without allocating: nlohmann's destructor allocates for a non-empty container, and a refused
// allocation there ends the process. For what is freed where nothing may fail (once a store file holds a save).
void release_json(Json& value) noexcept;
std::string dump_pretty(const Json& value);

// Equality by kind: an integer never equals a float, unlike nlohmann's operator==.
bool json_equal(const Json& a, const Json& b);

// Lenient readers: absent or wrongly typed values read as the empty text / empty list.
std::string_view str_field(const Json& value, std::string_view key);
std::span<const Json> array_field(const Json& value, std::string_view key);
const Json* find_field(const Json& value, std::string_view key);  // nullptr when absent or not an object
// The value under `key`, or null when `value` is not an object or has no such key (absent reads as null).
const Json& field_or_null(const Json& value, std::string_view key);
// A JSON integer that is not negative, whatever its internal representation (the parser keeps numbers without a
// sign as unsigned; values built in code may be signed). Nothing for anything else.
std::optional<std::uint64_t> non_negative_integer(const Json& value);

// Command field readers ("Invalid {}", "Invalid state: {}").
Result<Json*> state_array(Json& document, std::string_view key);
Result<std::string> text_field(const Json& value, std::string_view key, std::size_t min_chars, std::size_t max_chars);
Result<std::string> uuid_field(const Json& value, std::string_view key);

// Unicode helpers used by text_field.
std::string_view trim_white_space(std::string_view text);
std::size_t count_code_points(std::string_view utf8);

// Room lookups and removals over lists of JSON objects.
const Json* find_chat_room(std::span<const Json> rooms, std::string_view id);
const Json* find_room(std::span<const Json> rooms, std::string_view id);
void remove_by_id(Json& array, std::string_view id);
void remove_by_room_id(Json& array, std::string_view id);

}  // namespace bm
