#pragma once
// The store's serialiser: appends exactly the bytes of dump_compact (no white space, keys in byte order,
// invalid UTF-8 replaced), but without its per-character output calls, so a save costs about what copying
// the text costs.
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace bm {

void append_compact(std::string& out, const Json& value);

// One JSON string with its quotes, escaped as dump_compact escapes it.
void append_json_string(std::string& out, std::string_view text);

}  // namespace bm
