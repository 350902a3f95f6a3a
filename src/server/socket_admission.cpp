#include "server/socket_admission.hpp"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/app_state.hpp"
#include "server/commit.hpp"
#include "server/snapshot.hpp"

namespace bm {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

SocketStage SocketLife::advance(SocketStage to) {
    SocketStage at = stage_.load();
    while (at < to && !stage_.compare_exchange_weak(at, to)) {
    }
    return at;
}

bool SocketLife::open() {
    SocketStage expected = SocketStage::admitting;
    return stage_.compare_exchange_strong(expected, SocketStage::open);
}

RouteRule admission_rule() { return RouteRule{CommitGate::access, nullptr}; }

namespace {

asio::awaitable<void> unregister(AppState app, ConnectionId id) {
    auto state = co_await app.state->lock();
    if (state->live_connections.erase(id) > 0) broadcast_snapshots(*state);
}

// An admission that did not succeed, however it ended (a failure, a refusal, the peer first, the task's own
// cancellation): the registration can no longer land, and one that did is taken out again.
struct Abandon {
    const AppState& app;
    ConnectionId id;
    ClosedFlag closed;
    std::shared_ptr<SocketLife> life;
    asio::any_io_executor executor;
    bool admitted = false;

    ~Abandon() {
        if (admitted) return;
        closed->store(true);  // a registered entry is skipped and pruned from now on
        SocketStage was = life->stage();
        if (was < SocketStage::closing) was = life->advance(SocketStage::closed);
        // Admitting: nothing was registered, and nothing will be. Otherwise the registration may have landed
        // before the stop's close or the end: take it out on a hold of its own (erasing nothing costs nothing).
        if (was == SocketStage::admitting) return;
        auto removal = unregister(app, id);
        asio::co_spawn(executor, std::move(removal), asio::detached);
    }
};

}  // namespace

asio::awaitable<Status> admit(AppState app, ConnectionId id, ConnectionEntry entry, std::shared_ptr<SocketLife> life,
                              asio::awaitable<void> gone) {
    const std::string member(connection_member_id(entry));
    CommitRequest request = ruled_request(member, admit_member_command(entry.identity), admission_rule());
    request.after_save = [life, id, entry](ServerState& saved) {
        if (life->open()) saved.live_connections.emplace(id, entry);
    };
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Abandon abandon{app, id, entry.closed, life, executor};
    QueuedCommit queued{std::move(request), nullptr};
    auto committing = commit_queued(app, std::move(queued));  // named: see the g++ 12 note
    auto first = co_await (std::move(committing) || std::move(gone));
    if (first.index() != 0) co_return Failure("The connection ended");
    Result<CommitOutcome>& admitted = std::get<0>(first);
    abandon.admitted = admitted.ok();
    if (!admitted) co_return std::move(admitted).error();
    co_return success();
}

}  // namespace bm
