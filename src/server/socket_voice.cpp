/*
 * Runs a connection's voice messages against the shared state. The message's session is checked
 * before locking, and the voice rules run under one lock hold. A join then starts a detached task
 * that fetches relay access without the lock and locks again to finish the join.
 */
#include "server/socket_voice.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "ice/ice_servers.hpp"
#include "voice/commands.hpp"

namespace bm {

boost::asio::awaitable<Status> handle_voice_command(AppState& app, const ConnectionId& connection,
                                                    const Json& identity, const Json& message) {
    if (Status s = check_voice_session(message); !s) co_return s;

    auto state = co_await app.state->lock();
    auto outcome = apply_voice_command(voice_scope(*state), *app.ice_settings, connection, identity, message);
    // Released before any return or spawn, so the join's task can take the lock itself.
    state.release();
    if (!outcome) co_return std::move(outcome).error();
    if (auto& join = *outcome) {
        auto executor = co_await boost::asio::this_coro::executor;
        // Only named values go into the task: this compiler mishandles temporaries among a coroutine's arguments.
        AppState task_app = clone_app_state(app);
        auto task = relay_access_task(std::move(task_app), std::move(join->member_id), std::move(join->session_id),
                                      std::move(join->request_id), connection, std::move(join->issuer));
        boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
    }
    co_return success();
}

boost::asio::awaitable<void> relay_access_task(AppState app, std::string member_id, std::string session_id,
                                               Json request_id, ConnectionId connection,
                                               std::shared_ptr<const IceIssuer> issuer) {
    // The issuer is awaited without the lock, so other messages proceed meanwhile.
    Result<RelayAccess> access = co_await issuer->issue(*app.ice_settings, member_id, session_id);

    auto state = co_await app.state->lock();
    // Takes the access result whether it succeeded or failed.
    finish_relay_access(voice_scope(*state), connection, session_id, std::move(request_id), std::move(access));
}

}  // namespace bm
