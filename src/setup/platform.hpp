#pragma once
// The origin of the platform that signs the community's tokens: the default `--issuer` of `setup` and one of
// the two issuers a community may be set up with.
#include <string_view>

namespace bm {

inline constexpr std::string_view kPlatformOrigin = "https://brindlemoor.app";

// A platform running on the operator's own machine, for development.
inline constexpr std::string_view kDevelopmentPlatformOrigin = "http://127.0.0.1:8787";

}  // namespace bm
