#pragma once
// `stage-update`: fetches a signed release manifest over HTTPS, verifies it with the operator's release key,
// checks it against the installed release and downloads the binary it names into a new staging folder, beside
// "release.json" and "manifest.json". It stages and never installs; nothing outside `destination` is written.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/clock.hpp"
#include "common/failure.hpp"

namespace bm {

inline constexpr std::size_t MANIFEST_BODY_LIMIT = 32768;
inline constexpr std::chrono::seconds RELEASE_REQUEST_TIMEOUT{120};

// On success prints "Verified release {version} staged at {destination}" to standard output. A failure after
// the staging folder was created removes what this run wrote there, and the folder itself.
Status stage_update(std::string_view manifest_url, const std::filesystem::path& key, std::string_view target,
                    std::uint64_t minimum_sequence, const std::filesystem::path& destination, const Clock& clock);

}  // namespace bm
