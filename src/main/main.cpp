#include <malloc.h>

#include <csignal>
#include <string>
#include <vector>

#include "main/run.hpp"

int main(int argc, char** argv) {
    // A reader that went away must show up as a failed write, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Two malloc arenas instead of eight per core. Every I/O thread took an arena of its own, and each arena kept
    // the pages that the snapshots and document copies of admissions and bursts had used, spread thin among the
    // connections still alive: much of an idle socket's resident memory and of what a burst leaves behind was
    // such free space. Allocation is not what limits this server (the state lock is); admission and fan-out
    // times showed no loss. Set before any thread starts; a no-op under AddressSanitizer, which brings its own
    // allocator.
    mallopt(M_ARENA_MAX, 2);
    std::vector<std::string> args(argv, argv + argc);
    return bm::run_process(args, bm::process_env);
}
