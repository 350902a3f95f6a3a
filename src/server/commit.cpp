#include "server/commit.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/access.hpp"
#include "domain/dispatch.hpp"
#include "domain/document.hpp"
#include "runtime/blocking.hpp"
#include "server/app_state.hpp"
#include "server/fan_out.hpp"
#include "server/snapshot.hpp"
#include "store/community_store.hpp"
#include "voice/broadcast.hpp"
#include "voice/commands.hpp"

namespace bm {

namespace {

// The gate, then the route's own conditions, on the document the request meets.
Status request_allowed(const Json& document, const CommitRequest& request) {
    return check_rule(document, request.actor, RouteRule{request.gate, request.check});
}

// The offer goes to the member the dispatcher stored it for: the trimmed "userId".
void push_ownership_offer(ServerState& state, const CommitRequest& request) {
    const Json* target = find_field(request.command.message(), "userId");
    if (!target || !target->is_string()) return;
    const std::string_view to = trim_white_space(target->get_ref<const std::string&>());
    for (auto& [id, entry] : state.live_connections) {
        if (connection_member_id(entry) != to) continue;
        send_to_connection(entry, Json{{"from", request.actor_name}, {"type", "ownershipOffer"}});
    }
}

// A member who left loses their connections and call places at once, before the others see the new snapshot.
void drop_connections_of(ServerState& state, std::string_view member_id) {
    for (const ConnectionId& id : connections_of_member(state.live_connections, member_id)) {
        state.live_connections.erase(id);
        leave_call(voice_scope(state), id);
    }
}

void make_visible(ServerState& state, Visibility visibility, const CommitOutcome& outcome) {
    switch (visibility) {
        case Visibility::event:
            if (outcome.event) {
                const Json* event = &*outcome.event;
                fan_out_events(state, std::span<const Json* const>(&event, 1));
            }
            break;
        case Visibility::snapshots:
            broadcast_snapshots(state);
            break;
        case Visibility::none:
            break;
    }
}

}  // namespace

Status check_commit_gate(const Json& document, std::string_view actor, CommitGate gate) {
    const auto access = [&](const char* refusal) -> Status {
        if (!has_community_access(document, actor)) return Failure(Failure::Kind::gate, refusal);
        return success();
    };
    const auto membership = [&](const char* refusal) -> Status {
        if (!is_member(document, actor)) return Failure(Failure::Kind::gate, refusal);
        return success();
    };
    switch (gate) {
        case CommitGate::none:
            return success();
        case CommitGate::access:
            return access("Server password required");
        case CommitGate::member:
            if (Status allowed = access("Server password required"); !allowed) return allowed;
            return membership("Community membership required");
        case CommitGate::files_member:
            if (Status allowed = membership("Membership required"); !allowed) return allowed;
            return access("Password required");
    }
    return success();
}

Status check_rule(const Json& document, std::string_view actor, const RouteRule& rule) {
    if (Status gate = check_commit_gate(document, actor, rule.gate); !gate) return gate;
    return rule.check ? rule.check(document) : success();
}

Status check_rule_early(const Json& document, std::string_view actor, const RouteRule& rule) {
    if (!rule.early) return check_rule(document, actor, rule);
    if (Status gate = check_commit_gate(document, actor, rule.gate); !gate) return gate;
    return rule.early(document);
}

CommitRequest ruled_request(std::string actor, Command command, RouteRule rule) {
    CommitRequest request{std::move(actor), std::move(command), rule.gate};
    request.check = std::move(rule.check);
    return request;
}

boost::asio::awaitable<Status> check_early(const AppState& app, std::string actor, RouteRule rule) {
    auto state = co_await app.state->lock();
    Status checked = check_rule_early(state->store.document, actor, rule);
    state.release();
    co_return checked;
}

boost::asio::awaitable<Status> check_access_gate(const AppState& app, std::string_view member_id) {
    auto checking = check_early(app, std::string(member_id), RouteRule{CommitGate::access, nullptr});
    co_return co_await std::move(checking);
}

boost::asio::awaitable<void> read_document(const AppState& app, std::function<void(const Json&)> read) {
    auto state = co_await app.state->lock();
    read(state->store.document);
}

namespace {

// What comes before a command's visible part: the route's own step, a leaver's connections, and the sweep that
// must precede the snapshots.
void before_visible(ServerState& state, const CommitRequest& request) {
    const CommandInfo& info = request.command.info();
    if (request.after_save) request.after_save(state);
    if (info.follow_up == FollowUp::drop_actor_connections) drop_connections_of(state, request.actor);
    if (info.relay_sweep == RelaySweep::before_visible) expire_relay_access(voice_scope(state));
}

void after_visible(ServerState& state, const CommitRequest& request) {
    const CommandInfo& info = request.command.info();
    if (info.relay_sweep == RelaySweep::after_visible) expire_relay_access(voice_scope(state));
    if (info.follow_up == FollowUp::offer_ownership) push_ownership_offer(state, request);
}

// The keys the catalogue says the command may alter; none when it does not know them.
ChangeKeys keys_altered_by(const CommandInfo& info) {
    if (info.alters.empty()) return std::nullopt;
    return std::vector<std::string>(info.alters.begin(), info.alters.end());
}

// A batch between its steps: applied to its working copy, written, then settled and made visible.
struct StagedBatch {
    Result<PreparedSave> prepared = Failure("Invalid state");
    std::vector<std::optional<Json>> events;  // each envelope's event, set by its change
};

// Each request's gate and command on the batch's working copy, under the state lock; what readers see stays as
// it was. Only commands that append to the history share a batch (`take_batch`); one that may rewrite it comes
// alone.
void stage_batch(ServerState& state, std::span<QueuedCommit> batch, StagedBatch& staged) {
    CommunityStore& store = state.store;
    staged.events.assign(batch.size(), std::nullopt);
    std::vector<StoreChange> changes;
    std::vector<ChangeKeys> keys;
    changes.reserve(batch.size());
    keys.reserve(batch.size());
    bool appends = true;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const CommandInfo& info = batch[i].request.command.info();
        appends = appends && info.appends_history;
        keys.push_back(keys_altered_by(info));
        changes.push_back([&, i](Json& copy, EventLog& log) -> Status {
            const CommitRequest& request = batch[i].request;
            if (Status allowed = request_allowed(copy, request); !allowed) return allowed;
            const DispatchEnv env{*store.clock, *store.ids, store.events_index, log};
            Result<std::optional<Json>> executed = execute_command(copy, request.actor, request.command, env);
            if (!executed) return std::move(executed).error();
            staged.events[i] = std::move(*executed);
            return success();
        });
    }
    staged.prepared = prepare_save(store, changes, appends ? HistoryUse::append_only : HistoryUse::any, keys);
}

// The batch's one write, by the holder of the save order's turn.
Status write_staged(const SaveOrder::Turn& turn, const StagedBatch& staged) {
    if (!staged.prepared) return success();
    return write_prepared(turn, *staged.prepared);
}

// Under the state lock: the written batch swapped in (or dropped), and each request's outcome.
std::vector<Result<CommitOutcome>> settle_batch(ServerState& state, std::size_t size, StagedBatch& staged,
                                                Status written) {
    Result<std::vector<Status>> saved = staged.prepared
                                            ? settle_save(state.store, std::move(*staged.prepared), std::move(written))
                                            : Result<std::vector<Status>>(staged.prepared.error());
    std::vector<Result<CommitOutcome>> results;
    results.reserve(size);
    if (!saved) {
        // A failed save fails every change of the batch with its one sentence.
        for (std::size_t i = 0; i < size; ++i) results.emplace_back(saved.error());
        return results;
    }
    for (std::size_t i = 0; i < size; ++i) {
        Status& status = (*saved)[i];
        if (status) {
            results.emplace_back(CommitOutcome{std::move(staged.events[i])});
        } else {
            results.emplace_back(std::move(status).error());
        }
    }
    return results;
}

// The follow-ups of a saved command, in the order its kind asks for.
void publish_command(ServerState& state, const CommitRequest& request, const CommitOutcome& outcome) {
    before_visible(state, request);
    make_visible(state, request.command.info().visibility, outcome);
    after_visible(state, request);
}

// Each request's outcome, where it is kept (in its queue entry, once the batch has one).
using Outcomes = std::span<const Result<CommitOutcome>* const>;

// Request `i`'s reply, unless it went out already: `replied` notes it before it is sent, so a reply that throws
// is not sent again.
void reply_once(ServerState& state, std::span<QueuedCommit> batch, Outcomes results, std::vector<bool>& replied,
                std::size_t i) {
    if (replied[i]) return;
    replied[i] = true;
    if (batch[i].reply) batch[i].reply(state, *results[i]);
}

// What each saved request makes visible and each reply, in the batch's order, under the state lock. Each reply
// goes out once at most.
void publish_batch(ServerState& state, std::span<QueuedCommit> batch, Outcomes results,
                   std::vector<bool>& replied) {
    auto result = [&](std::size_t k) -> const Result<CommitOutcome>& { return *results[k]; };
    auto reply_to = [&](std::size_t i) { reply_once(state, batch, results, replied, i); };
    auto fans_out = [&](std::size_t i) {
        return result(i) && batch[i].request.command.info().visibility == Visibility::event;
    };
    auto admits = [&](std::size_t i) {
        return result(i) && batch[i].request.command.info().batching == Batching::admission;
    };
    std::size_t i = 0;
    while (i < batch.size()) {
        if (!result(i)) {
            reply_to(i);
            ++i;
            continue;
        }
        if (admits(i)) {
            // A run of admissions (and refusals among them) sends one snapshot broadcast, of the batch's final
            // document, after every admitted connection is registered: fewer intermediate snapshots, the same end.
            std::size_t end = i;
            while (end < batch.size() && (!result(end) || admits(end))) ++end;
            for (std::size_t j = i; j < end; ++j)
                if (result(j)) before_visible(state, batch[j].request);
            broadcast_snapshots(state);
            for (std::size_t j = i; j < end; ++j) {
                if (result(j)) after_visible(state, batch[j].request);
                reply_to(j);
            }
            i = end;
            continue;
        }
        if (!fans_out(i)) {
            publish_command(state, batch[i].request, *result(i));
            reply_to(i);
            ++i;
            continue;
        }
        // A run of envelopes (and refusals among them): their events go out together.
        std::size_t end = i;
        while (end < batch.size() && (!result(end) || fans_out(end))) ++end;
        std::vector<const Json*> events;
        for (std::size_t j = i; j < end; ++j) {
            if (!result(j)) continue;
            before_visible(state, batch[j].request);
            if (result(j)->event) events.push_back(&*result(j)->event);
        }
        fan_out_events(state, events);
        for (std::size_t j = i; j < end; ++j) {
            if (result(j)) after_visible(state, batch[j].request);
            reply_to(j);
        }
        i = end;
    }
}

// Publishes, and when a follow-up throws, still sends each reply not yet sent: every sender is answered once.
void publish_answering_all(ServerState& state, std::span<QueuedCommit> batch, Outcomes results) {
    std::vector<bool> replied(batch.size(), false);
    try {
        publish_batch(state, batch, results, replied);
        return;
    } catch (...) {
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        try {
            reply_once(state, batch, results, replied, i);
        } catch (...) {
        }
    }
}

}  // namespace

struct CommitQueue::Settled {
    explicit Settled(const boost::asio::any_io_executor& ex)
        : executor(ex), wake(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::any_io_executor executor;
    boost::asio::steady_timer wake;
    std::atomic<bool> done{false};
};

namespace {

// The wake is posted to the waiter's executor, which also runs the waiter's check of `done` and its wait, so it
// is never lost.
void wake_waiter(const std::shared_ptr<CommitQueue::Settled>& settled) {
    if (!settled) return;
    settled->done.store(true);
    boost::asio::post(settled->executor, [settled] { settled->wake.cancel(); });
}

boost::asio::awaitable<void> wait_settled(std::shared_ptr<CommitQueue::Settled> settled) {
    while (!settled->done.load())
        (void)co_await settled->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// A taken batch's steps, holding the save order's turn throughout: applied on a short hold of the state lock,
// written on the store's writer thread without it (readers meanwhile see the document as it was), then swapped
// in, made visible and answered on a second short hold. It runs as a task of its own that no cancellation
// reaches: once taken, a batch is finished whatever becomes of the waiter that took it.
boost::asio::awaitable<void> run_batch(AppState app, SaveOrder::Turn turn,
                                       std::vector<std::shared_ptr<CommitQueue::Entry>> taken) {
    std::vector<QueuedCommit> batch;
    batch.reserve(taken.size());
    for (auto& e : taken) batch.push_back(std::move(e->commit));
    // Shared with the write job, which owns what it reads: the staged batch, the turn, and the state the prepared
    // save's target lies in.
    auto held = std::make_shared<SaveOrder::Turn>(std::move(turn));
    bool written_unsettled = false;
    try {
        auto staged = std::make_shared<StagedBatch>();
        {
            auto state = co_await app.state->lock();
            stage_batch(*state, batch, *staged);
        }
        auto job = [staged, held, keep = app.state]() -> Status {
            try {
                return write_staged(*held, *staged);
            } catch (...) {
                return Failure("Invalid state");
            }
        };
        auto writing = run_blocking(app.commits->writer()->pool(), std::move(job));
        Status written = co_await std::move(writing);
        written_unsettled = written.ok() && staged->prepared && staged->prepared->to_write;
        auto state = co_await app.state->lock();
        std::vector<Result<CommitOutcome>> results = settle_batch(*state, batch.size(), *staged, std::move(written));
        written_unsettled = false;
        std::vector<const Result<CommitOutcome>*> outcomes;
        outcomes.reserve(taken.size());
        for (std::size_t i = 0; i < taken.size(); ++i) {
            taken[i]->result = std::move(results[i]);
            outcomes.push_back(&*taken[i]->result);
        }
        publish_answering_all(*state, batch, outcomes);
    } catch (...) {
        // The store file is ahead of memory: only a new start brings them together again.
        if (written_unsettled) stop_for_reload();
        // Their senders must not wait for a batch that will never finish.
        for (auto& e : taken)
            if (!e->result) e->result = Result<CommitOutcome>(Failure("Invalid state"));
    }
    held->release();
    for (auto& e : taken) wake_waiter(e->settled);
}

}  // namespace

std::vector<Result<CommitOutcome>> commit_batch_ForTest(ServerState& state, const SaveOrder::Turn& turn,
                                                        std::span<QueuedCommit> batch) {
    StagedBatch staged;
    stage_batch(state, batch, staged);
    Status written = write_staged(turn, staged);
    std::vector<Result<CommitOutcome>> results = settle_batch(state, batch.size(), staged, std::move(written));
    std::vector<const Result<CommitOutcome>*> outcomes;
    for (const auto& result : results) outcomes.push_back(&result);
    publish_answering_all(state, batch, outcomes);
    return results;
}

void commit_taken_ForTest(ServerState& state, const SaveOrder::Turn& turn,
                          std::span<const std::shared_ptr<CommitQueue::Entry>> taken) {
    std::vector<QueuedCommit> batch;
    for (const auto& e : taken) batch.push_back(std::move(e->commit));
    std::vector<Result<CommitOutcome>> results = commit_batch_ForTest(state, turn, batch);
    for (std::size_t i = 0; i < taken.size(); ++i) {
        taken[i]->result = std::move(results[i]);
        wake_waiter(taken[i]->settled);
    }
}

void CommitQueue::push(std::shared_ptr<Entry> entry) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(entry));
}

bool CommitQueue::withdraw(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex_);
    return std::erase(pending_, entry) > 0;
}

std::vector<std::shared_ptr<CommitQueue::Entry>> CommitQueue::take_batch() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Entry>> batch;
    auto batching = [](const Entry& entry) { return entry.commit.request.command.info().batching; };
    // Admissions share a batch with each other at its front (one save for all): after a restart every member
    // reconnects at once.
    bool all_admissions = true;
    auto joins = [&](const Entry& entry) {
        const Batching how = batching(entry);
        return how == Batching::joins || (how == Batching::admission && all_admissions);
    };
    while (!pending_.empty() && batch.size() < max_batch_) {
        const Entry& next = *pending_.front();
        if (!batch.empty() && !joins(next)) break;
        all_admissions = all_admissions && batching(next) == Batching::admission;
        batch.push_back(std::move(pending_.front()));
        pending_.pop_front();
        if (batching(*batch.back()) == Batching::alone) break;
    }
    return batch;
}

std::size_t group_commit_batch_limit() {
    static const std::size_t limit = [] {
        const char* value = std::getenv("BM_GROUP_COMMIT");
        const std::string_view text = value ? value : "";
        return text == "0" || text == "off" ? std::size_t{1} : std::size_t{32};
    }();
    return limit;
}

namespace {

// Until the request's outcome: takes the save order, and with it the waiting requests as a batch, until a batch
// holding this request is done.
boost::asio::awaitable<Result<CommitOutcome>> wait_for_outcome(const AppState& app,
                                                               std::shared_ptr<CommitQueue::Entry> entry) {
    CommitQueue& queue = *app.commits;
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        SaveOrder::Turn turn = co_await queue.order().take();
        if (entry->result) co_return std::move(*entry->result);
        std::vector<std::shared_ptr<CommitQueue::Entry>> taken = queue.take_batch();
        // Not pending and not done: nobody will run it any more.
        if (taken.empty()) co_return Failure("Invalid state");
        const bool mine = std::find(taken.begin(), taken.end(), entry) != taken.end();
        auto committing = run_batch(clone_app_state(app), std::move(turn), std::move(taken));
        boost::asio::co_spawn(executor, std::move(committing), boost::asio::detached);
        // This waiter goes on as soon as its batch's replies went out, so that a sender (an admitted connection,
        // whose writer starts only then, above all) does not queue up again behind the batches of others.
        if (mine) {
            auto settling = wait_settled(entry->settled);
            co_await std::move(settling);
            co_return std::move(*entry->result);
        }
    }
}

}  // namespace

boost::asio::awaitable<Result<CommitOutcome>> commit_queued(const AppState& app, QueuedCommit queued) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto entry = std::make_shared<CommitQueue::Entry>(
        CommitQueue::Entry{std::move(queued), std::nullopt, std::make_shared<CommitQueue::Settled>(executor)});
    CommitQueue& queue = *app.commits;
    queue.push(entry);
    std::exception_ptr gave_up;
    try {
        auto waiting = wait_for_outcome(app, entry);
        co_return co_await std::move(waiting);
    } catch (...) {
        gave_up = std::current_exception();
    }
    // The wait was cancelled (or failed). A request nobody has taken is withdrawn at once; one a batch has taken
    // is waited for to its outcome without cancellation, so that what the caller holds covers its commit.
    if (!queue.withdraw(entry)) {
        co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
        auto settling = wait_settled(entry->settled);
        co_await std::move(settling);
    }
    std::rethrow_exception(gave_up);
}

}  // namespace bm
