#pragma once
// `setup`: creates a new community's configuration file and owner code file. It fetches the platform's key
// set, draws the storage key and the one-time owner code, and never replaces anything that already exists.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

#include "common/failure.hpp"

namespace bm {

class IdSource;

inline constexpr std::size_t kKeySetBodyLimit = 16384;
inline constexpr std::chrono::seconds kKeySetTimeout{15};
inline constexpr const char* kOwnerCodeFileName = "setup-code.txt";

// Fetches the key set document at `url` and gives its body, read under kKeySetBodyLimit.
using KeySetFetch = std::function<Result<std::string>(const std::string& url)>;

// The real fetch: one GET through the outbound client, kKeySetTimeout for the whole request, no redirects.
Result<std::string> fetch_platform_key_set(const std::string& url);

struct SetupContext {
    KeySetFetch fetch;  // the key-set request
    std::ostream& out;  // where the one result line goes (flushed at once)
    IdSource& ids;      // the new community id
};

// The `setup` subcommand: writes "Existing configuration preserved" or
// "Community {id} configured. Owner code file: {path}" on standard output.
Status run_setup(const std::filesystem::path& config, const std::string& name, const std::string& issuer);

// The same with the key-set request, the output and the id source supplied by the caller.
Status run_setup(const std::filesystem::path& config, const std::string& name, const std::string& issuer,
                 const SetupContext& context);

}  // namespace bm
