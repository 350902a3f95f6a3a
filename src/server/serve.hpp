#pragma once
// The `serve` subcommand: start-up, listening, and the graceful stop. It builds its own asynchronous runtime
// (I/O threads and a pool for blocking jobs), drives it until the server has stopped, and returns success after a
// graceful stop or the first start-up failure.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/failure.hpp"
#include "net/http_types.hpp"

namespace bm {

struct AppState;

// The REST API behind /api. The program hands it in: the API's handlers sit above the server and need its state.
using ApiRoute = std::function<boost::asio::awaitable<HttpResponse>(AppState, HttpRequest&)>;

// (certificate chain file, private key file)
using TlsPair = std::pair<std::filesystem::path, std::filesystem::path>;

Status serve(const std::filesystem::path& config, const boost::asio::ip::address& host, std::uint16_t port,
             const std::optional<TlsPair>& tls, ApiRoute api);

}  // namespace bm
