#pragma once
// The community's configuration file: one JSON document that `setup` writes once and `serve` and `check-store`
// read at start. Readers take the parsed value whole and look keys up where they use them.
#include <filesystem>

#include "common/encoding.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"

namespace bm {

struct LoadedConfig {
    Json config;        // any JSON value; one that is not an object reads as an object without keys
    Bytes storage_key;  // `storageKey` decoded; empty when the key is missing or not a text; length unchecked
};

// Reads the whole file, parses it as one JSON value and decodes `storageKey` (standard Base64, padded).
// Failures: the operating system's description (no path added), the JSON reader's sentence, the decoder's
// sentence. The key length is the caller's test: see `check_storage_key`.
Result<LoadedConfig> read_config(const std::filesystem::path& path);

// "Storage key must be 32 bytes" unless the key is exactly 32 bytes long.
Status check_storage_key(const Bytes& key);

// The whole file, or the operating system's description of why it could not be read (no path added).
Result<std::string> read_file_contents(const std::filesystem::path& path);

// The community's data folder: the configuration file's folder. Empty for a bare file name, which stands for
// the working folder (so joining a file name to it keeps the path relative).
std::filesystem::path data_folder(const std::filesystem::path& config_path);

}  // namespace bm
