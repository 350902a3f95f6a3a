/*
 * Loads the community configuration: the file is read whole, parsed as JSON, and its `storageKey`
 * is Base64-decoded. The key length is tested separately by `check_storage_key`, which wants
 * exactly 32 bytes.
 */
#include "setup/config.hpp"

#include "common/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace bm {

namespace {

constexpr std::size_t kConfigStorageKeyBytes = 32;

}  // namespace

Result<std::string> read_file_contents(const std::filesystem::path& path) {
    std::string data;
    if (int err = read_whole_file(path, data)) return Failure(os_error_text(err));
    return data;
}

Result<LoadedConfig> read_config(const std::filesystem::path& path) {
    auto text = read_file_contents(path);
    if (!text) return std::move(text).error();
    auto config = parse_json(*text);
    if (!config) return std::move(config).error();
    // Decoding only; a wrongly sized key still loads here and is refused later.
    auto key = base64_decode(str_field(*config, "storageKey"));
    if (!key) return std::move(key).error();
    return LoadedConfig{std::move(*config), std::move(*key)};
}

Status check_storage_key(const Bytes& key) {
    if (key.size() != kConfigStorageKeyBytes) return Failure("Storage key must be 32 bytes");
    return success();
}

std::filesystem::path data_folder(const std::filesystem::path& config_path) {
    // For a bare "community.json" the parent path is empty, meaning the working folder.
    return config_path.parent_path();
}

}  // namespace bm
