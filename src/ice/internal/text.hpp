#pragma once
// Small text checks of the relay settings and the ICE server lists.
#include <optional>
#include <string>
#include <string_view>

namespace bm::ice_internal {

// Nothing when `bytes` is valid UTF-8, else the decoder's description of the first fault (positions only,
// never the bytes themselves: the text may be a secret).
std::optional<std::string> utf8_error(std::string_view bytes);

// Whether the text holds a character of the Unicode White_Space property. `text` is valid UTF-8.
bool has_white_space(std::string_view text);

}  // namespace bm::ice_internal
