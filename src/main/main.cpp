#include <csignal>
#include <string>
#include <vector>

#include "main/run.hpp"

int main(int argc, char** argv) {
    // A reader that went away must show up as a failed write, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    return bm::run_process(args, bm::process_env);
}
