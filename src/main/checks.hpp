#pragma once
// The two operator checks that verify a community's files without starting the server.
#include <filesystem>

#include "common/failure.hpp"

namespace bm {

// Builds the TLS server configuration `serve` would use from the two PEM files, then discards it.
// On success writes "TLS certificate and key verified".
Status check_tls(const std::filesystem::path& cert, const std::filesystem::path& key);

// Opens the store beside the configuration file with the configuration's key and checks that it belongs to
// the same community. Takes no lock and writes nothing, so it may run beside a running server.
// On success writes "Store authentication and identity verified".
Status check_store(const std::filesystem::path& config);

// Writes one fixed result line (a line break is added) to standard output and flushes it at once.
void write_result_line(std::string_view line);

}  // namespace bm
