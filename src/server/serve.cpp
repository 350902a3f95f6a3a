#include "server/serve.hpp"

namespace bm {

Status serve(const std::filesystem::path&, const boost::asio::ip::address&, std::uint16_t,
             const std::optional<TlsPair>&) {
    return Failure("The server is not available in this build yet");
}

}  // namespace bm
