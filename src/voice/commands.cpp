// Placeholder until calls exist: every voice message is refused and there is no relay access to expire.
#include "voice/commands.hpp"

namespace bm {

boost::asio::awaitable<Status> handle_voice_command(AppState&, const ConnectionId&, const Json&, const Json&) {
    co_return Failure("Unsupported command");
}

void expire_relay_access(ServerState&) {}

}  // namespace bm
