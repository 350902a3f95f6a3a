// What a killed request can leave in the data folder, removed at start-up while the lock file is held (no other
// process can be writing then). Only names of the exact shapes below are touched; anything else stays.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/random.hpp"
#include "store/community_store.hpp"

namespace bm {

namespace {

namespace fs = std::filesystem;

// The lower-case hyphenated text of a UUID, exactly as the server writes ids into names.
bool is_canonical_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    Result<Bytes> parsed = parse_uuid(text);
    return parsed && format_uuid(*parsed) == text;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "{upload id}-{index}", the index in decimal without leading zeros: the upload id, or nothing.
std::optional<std::string_view> chunk_upload_id(std::string_view name) {
    if (name.size() < 38 || name[36] != '-' || !is_canonical_uuid(name.substr(0, 36))) return std::nullopt;
    const std::string_view index = name.substr(37);
    if (index.size() > 20 || (index.size() > 1 && index[0] == '0')) return std::nullopt;
    for (char c : index)
        if (c < '0' || c > '9') return std::nullopt;
    return name.substr(0, 36);
}

// ".{content name}.{uuid}.tmp", the content name "{icon|banner}-{hash}.webp" in "branding" and "{hash}.webp" in
// "expressions": the image store's temporary names.
bool is_image_temporary(std::string_view name, bool branding) {
    constexpr std::string_view kSuffix = ".tmp", kWebp = ".webp";
    if (name.size() < 1 + 37 + kSuffix.size() || name[0] != '.' || !name.ends_with(kSuffix)) return false;
    name.remove_suffix(kSuffix.size());
    if (!is_canonical_uuid(name.substr(name.size() - 36)) || name[name.size() - 37] != '.') return false;
    std::string_view content = name.substr(1, name.size() - 38);
    if (!content.ends_with(kWebp)) return false;
    content.remove_suffix(kWebp.size());
    if (branding) {
        if (content.starts_with("icon-")) content.remove_prefix(5);
        else if (content.starts_with("banner-")) content.remove_prefix(7);
        else return false;
    }
    return is_lower_hex(content, 64);
}

// Removes the plain files of `folder` whose names `doomed` picks; links and folders are somebody else's.
template <class Pick>
void remove_files(const fs::path& folder, Pick doomed) {
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) return;
        const fs::directory_entry& entry = *entries;
        if (!doomed(entry.path().filename().string())) continue;
        std::error_code kind_ec;
        if (!fs::is_regular_file(entry.symlink_status(kind_ec)) || kind_ec) continue;
        std::error_code remove_ec;
        fs::remove(entry.path(), remove_ec);
    }
}

}  // namespace

void remove_data_leftovers(const fs::path& data_dir, const Json& document) {
    // A cancel saves the record's removal before it deletes the chunks: a kill in between leaves chunk files of
    // an upload that no record names any more. Files of an upload that still has a record are never touched.
    std::set<std::string> uploads;
    if (const Json* files = find_field(document, "files"); files != nullptr && files->is_object()) {
        for (auto it = files->begin(); it != files->end(); ++it)
            if (Result<Bytes> id = parse_uuid(it.key()); id) uploads.insert(format_uuid(*id));
    }
    const fs::path chunks = data_dir / "files";
    remove_files(chunks, [&](const std::string& name) {
        const std::optional<std::string_view> id = chunk_upload_id(name);
        return id && !uploads.contains(std::string(*id));
    });
    // Chunk files are the members' own: the folder is owner-only, also where an earlier version made it wider.
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(chunks, ec))) (void)::chmod(chunks.c_str(), 0700);

    remove_files(data_dir / "branding", [](const std::string& name) { return is_image_temporary(name, true); });
    remove_files(data_dir / "expressions", [](const std::string& name) { return is_image_temporary(name, false); });
}

}  // namespace bm
