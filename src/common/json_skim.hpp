#pragma once
// A check of outside JSON that builds nothing, for readers that need only a few top-level values of it.
#include <span>
#include <string_view>

#include "common/json.hpp"

namespace bm {

// Whether `parse_json` accepts the text, without building its value, at a fraction of the cost. Of an accepted
// text whose value is an object, the values under `keys` come back in an object: a string as itself, any other
// value as null, a repeated key's last one (as `parse_json` keeps it); an accepted text of any other value gives
// null. A refused one gives "Invalid JSON", without `parse_json`'s description of where.
Result<Json> skim_json(std::string_view text, std::span<const std::string_view> keys,
                       std::size_t max_depth = kInputJsonDepth);

}  // namespace bm
