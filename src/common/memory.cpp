/*
 * Trims glibc's heap back to the system (a no-op on other C libraries) and reports resident memory
 * from procfs.
 */
#include "common/memory.hpp"

#include <unistd.h>

#include <cstdio>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace bm {

void return_free_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

std::size_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    if (read != 2) return 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    // statm counts pages, so 300 resident pages at 4096 bytes give 1228800.
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(page > 0 ? page : 4096);
}

}  // namespace bm
