#pragma once
// Whole-file reads with the operating system's error kept, so each caller words its own failure.
#include <filesystem>
#include <string>

namespace bm {

// Reads the whole file into `out`. Returns 0, or the errno of the open or read that failed.
int read_whole_file(const std::filesystem::path& path, std::string& out);

// Writes all `size` bytes to an open descriptor, retrying short and interrupted writes. Returns 0 or the errno.
int write_whole(int fd, const void* data, std::size_t size);

}  // namespace bm
