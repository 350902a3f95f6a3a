#include "server/serve.hpp"

namespace bm {

Status serve(const std::string&, const std::string&, std::uint16_t, std::optional<TlsPair>) {
    return Failure("The server is not available in this build yet");
}

}  // namespace bm
