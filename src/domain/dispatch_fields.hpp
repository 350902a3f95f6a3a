#pragma once
// Small readers shared by the dispatcher's command files. A key that is absent reads as null wherever
// commands compare values, so the comparisons never have to tell "missing" from "null".
#include <string_view>

#include "common/json.hpp"

namespace bm::dispatch_detail {

// The value under `key`, or null when `value` is not an object or has no such key.
using bm::field_or_null;

// Whether the object holds `key` at all (a null value counts as present).
inline bool has_key(const Json& value, std::string_view key) {
    return value.is_object() && value.find(key) != value.end();
}

// Whether `value` is exactly the text `text` (a non-text never is).
inline bool is_string_equal(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const Json::string_t&>() == text;
}

}  // namespace bm::dispatch_detail
