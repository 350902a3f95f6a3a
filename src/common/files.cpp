/*
 * Reads a whole file and writes a whole buffer through raw descriptors, retrying interrupted calls
 * and handing back the errno instead of a sentence.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace bm {

int read_whole_file(const std::filesystem::path& path, std::string& out) {
    // Cleared first, so after a failed read `out` holds only the bytes read before the error.
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return 0;
}

int write_whole(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A short write leaves the unwritten tail in `data` for the next round.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace bm
