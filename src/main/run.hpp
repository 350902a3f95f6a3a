#pragma once
// The process body: parse the command line, run exactly one subcommand, turn its outcome into output and an
// exit status.
#include <span>
#include <string>

#include "common/failure.hpp"
#include "main/cli.hpp"

namespace bm {

// Runs the one subcommand and hands its outcome back unchanged.
Status run(CliCommand command);

// Parses `args` (the program's path first), runs the subcommand and returns the exit status: 0 on success
// and for help or version, 1 with the error report on standard error when the subcommand fails, 2 for a
// usage error.
int run_process(std::span<const std::string> args, const EnvLookup& env);

}  // namespace bm
