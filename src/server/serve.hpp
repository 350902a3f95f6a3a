#pragma once
// The `serve` subcommand: start-up, listening, and the graceful stop. It builds its own asynchronous runtime
// (I/O threads and a pool for blocking jobs), drives it until the server has stopped, and returns success after a
// graceful stop or the first start-up failure.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/failure.hpp"

namespace bm {

// (certificate chain file, private key file)
using TlsPair = std::pair<std::string, std::string>;

Status serve(const std::string& config, const std::string& host, std::uint16_t port, std::optional<TlsPair> tls);

}  // namespace bm
