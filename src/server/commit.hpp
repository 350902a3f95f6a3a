#pragma once
// The one commit of every community change, whoever asks for it (a socket message, an HTTP route, the file and
// image handlers, the admission of a connection), and its one way in: `commit_queued`. A lone command is a batch
// of one: the gate and the command on the batch's working copy, the batch's one save, then what the command's
// kind makes visible (the event fan-out or the snapshot broadcast) and the follow-ups (closing a leaving member's
// connections, the relay-access sweep, the ownership offer). Nothing is visible before the save that holds it; a
// refused command or a failed save changes nothing and makes nothing visible.
//
// Group commit: commands queue in arrival order; one batch at a time holds the save order (SaveOrder, whose
// numbered rules the batch keeps): applied on a short hold of the state lock, written on the store's writer thread
// without that lock, then swapped in, made visible and answered in order on a second short hold. Every queued
// request gets exactly one outcome, stored before anything is published, whatever throws.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/failure.hpp"
#include "common/json.hpp"
#include "domain/command.hpp"
#include "runtime/runtime.hpp"
#include "store/community_store.hpp"

namespace bm {

struct AppState;
struct ServerState;

// The access and membership gate, in the order and with the sentences its caller's rules give.
enum class CommitGate {
    none,          // the route's own conditions say what it needs
    access,        // the access gate alone: "Server password required" (the API's routes, voice messages)
    member,        // the socket's commands: the access gate, then "Community membership required"
    files_member,  // the file routes: "Membership required", then "Password required"
};

// A route's precondition, declared once: its gate and its own conditions. The route may run it early on a short
// hold of its own (`check_early`), before work that does not need the lock; the commit always runs it again on the
// document the command meets (the request's `gate` and `check`), since what it read may have changed meanwhile.
// Where the early look reads otherwise, `early` says how (a sentence of its own before the route's unlocked work,
// where the commit's refusal means that something changed meanwhile: "Image authorization expired").
struct RouteRule {
    CommitGate gate = CommitGate::none;
    std::function<Status(const Json& document)> check;
    std::function<Status(const Json& document)> early;  // empty: `check`
};

struct CommitRequest {
    std::string actor;  // the member id the command acts for
    Command command;
    CommitGate gate = CommitGate::none;
    Json actor_name;  // the sender's profile name, shown in an ownership offer
    // The route's own step between the save and what becomes visible (registering an admitted connection,
    // removing image files nothing refers to any more); it sees the saved document.
    std::function<void(ServerState&)> after_save;
    // The route's own conditions, read after the gate on the document as the command meets it (in a batch, with
    // the earlier commands of the batch applied): what the route checked before its unlocked work may have
    // changed by the time the command runs. A failure refuses the command like the command's own rules.
    std::function<Status(const Json& document)> check;
};

// A request whose gate and conditions are the rule's.
CommitRequest ruled_request(std::string actor, Command command, RouteRule rule);

struct CommitOutcome {
    std::optional<Json> event;  // the envelope event (new or repeated) of an "envelope"
};

// The one gate function. Its refusals are of kind `Failure::Kind::gate`, whichever step of a commit they reach.
Status check_commit_gate(const Json& document, std::string_view actor, CommitGate gate);
// The gate, then the rule's own conditions, as the commit reads them.
Status check_rule(const Json& document, std::string_view actor, const RouteRule& rule);
// The same as the route's early look reads them (`early` where the rule has one), for a route that checks more
// on the same hold (attempt windows, a body's own rules).
Status check_rule_early(const Json& document, std::string_view actor, const RouteRule& rule);

// The rule on a short lock hold of its own, before work that does not need the lock (a token or body to check, a
// chunk to write); the command that follows carries it again (`ruled_request`).
boost::asio::awaitable<Status> check_early(const AppState& app, std::string actor, RouteRule rule);
// The access gate on its own short hold, before a request goes on to work that does not need the lock (a route,
// a voice message). Whatever follows re-checks what it needs under its own hold.
boost::asio::awaitable<Status> check_access_gate(const AppState& app, std::string_view member_id);
// A plain read of the document on a short hold of its own: it refuses nothing.
boost::asio::awaitable<void> read_document(const AppState& app, std::function<void(const Json& document)> read);

// A request with the reply its sender gets once it is saved and visible (or refused), under the state lock and
// in the batch's order. It must own what it reaches: its sender may have gone by then.
struct QueuedCommit {
    CommitRequest request;
    std::function<void(ServerState&, const Result<CommitOutcome>&)> reply;
};

// The batch tables' seam: the steps of one taken batch as a batch task runs them, but on the caller's thread with
// the state lock and the save order's turn held by the caller throughout.
std::vector<Result<CommitOutcome>> commit_batch_ForTest(ServerState& state, const SaveOrder::Turn& turn,
                                                        std::span<QueuedCommit> batch);

// The commands waiting for the save order, in arrival order.
class CommitQueue {
public:
    // Wakes the waiter of a request once its batch is done; made by that waiter, on its executor.
    struct Settled;
    struct Entry {
        QueuedCommit commit;
        std::optional<Result<CommitOutcome>> result;  // set by the batch that took it, before anything is published
        std::shared_ptr<Settled> settled = {};        // none: nobody waits for it (tests)
    };

    // `max_batch` stays well under a connection's outbound queue bound: a batch of envelopes lands there at
    // once. The order is the store's; `writer` is the thread its saves are written on.
    CommitQueue(std::size_t max_batch, std::shared_ptr<SaveOrder> order, std::shared_ptr<SerialWorker> writer)
        : order_(std::move(order)), writer_(std::move(writer)), max_batch_(max_batch == 0 ? 1 : max_batch) {}
    void push(std::shared_ptr<Entry> entry);
    // Takes back an entry nobody has taken yet (its sender gave up waiting); false when a batch has taken it.
    bool withdraw(const std::shared_ptr<Entry>& entry);
    // The next batch from the front: at most `max_batch`, joined as each command's batching says.
    std::vector<std::shared_ptr<Entry>> take_batch();

    SaveOrder& order() { return *order_; }
    const std::shared_ptr<SerialWorker>& writer() const { return writer_; }

private:
    std::mutex mutex_;
    std::shared_ptr<SaveOrder> order_;
    std::shared_ptr<SerialWorker> writer_;
    std::deque<std::shared_ptr<Entry>> pending_;
    std::size_t max_batch_;
};

// The same steps for entries taken from the queue, as a batch task ends them: each gets its outcome and its waiter
// is woken.
void commit_taken_ForTest(ServerState& state, const SaveOrder::Turn& turn,
                          std::span<const std::shared_ptr<CommitQueue::Entry>> taken);

// The largest batch: 32, or 1 when the environment variable BM_GROUP_COMMIT is "0" or "off" (a benchmark switch
// for before/after figures in one run, read once).
std::size_t group_commit_batch_limit();

// Queues the request and waits for the save order; the first waiter to get it commits the waiting requests as a
// batch in a task of its own, and looks again once that is done, until its own request is. Returns after the
// request's reply went out. A waiter whose wait is cancelled withdraws a request nobody has taken yet at once; one
// already taken is waited for without cancellation, and only then is the cancellation rethrown, so whatever its
// caller holds across the commit (the /files lock) covers the commit.
boost::asio::awaitable<Result<CommitOutcome>> commit_queued(const AppState& app, QueuedCommit queued);

}  // namespace bm
