#pragma once
// The client origins this server answers, for the socket handshake and the API gateway alike.
#include <algorithm>
#include <array>
#include <string_view>

namespace bm {

// Compared byte for byte: no case folding, no normalisation.
inline constexpr std::array<std::string_view, 2> ALLOWED_ORIGINS = {"brindlemoor://app", "http://127.0.0.1:5173"};

inline bool is_allowed_origin(std::string_view origin) {
    return std::find(ALLOWED_ORIGINS.begin(), ALLOWED_ORIGINS.end(), origin) != ALLOWED_ORIGINS.end();
}

}  // namespace bm
