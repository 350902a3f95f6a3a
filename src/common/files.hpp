#pragma once
// Whole-file reads with the operating system's error kept, so each caller words its own failure.
#include <filesystem>
#include <string>
#include <string_view>

namespace bm {

// Reads the whole file into `out`. Returns 0, or the errno of the open or read that failed.
int read_whole_file(const std::filesystem::path& path, std::string& out);

// Writes all of `data` to an open file, going on after short writes and interruptions. Returns 0 or the errno.
int write_whole(int fd, std::string_view data);

}  // namespace bm
