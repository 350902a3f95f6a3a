#pragma once
// The `serve` subcommand: start-up, listening, and the graceful stop. It builds its own asynchronous runtime
// (I/O threads and a pool for blocking jobs), drives it until the server has stopped, and returns success after a
// graceful stop or the first start-up failure.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "common/failure.hpp"

namespace bm {

// (certificate chain file, private key file)
using TlsPair = std::pair<std::filesystem::path, std::filesystem::path>;

Status serve(const std::filesystem::path& config, const boost::asio::ip::address& host, std::uint16_t port,
             const std::optional<TlsPair>& tls);

}  // namespace bm
