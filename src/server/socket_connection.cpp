#include "server/socket_connection.hpp"

#include <algorithm>
#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/access.hpp"
#include "server/commit.hpp"
#include "server/snapshot.hpp"
#include "server/socket_messages.hpp"
#include "net/websocket.hpp"
#include "voice/broadcast.hpp"
#include "voice/commands.hpp"

namespace bm {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Every write of the task is bounded, not only queue messages: a client that stops reading must not keep its
// task, its admission slot and its live entry, nor outlive the shutdown.
constexpr std::chrono::milliseconds SEND_TIMEOUT = 5s;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// What the writer takes off the queue for one gathered write: a burst's messages go out together, while one
// write stays small enough for SEND_TIMEOUT to mean a client that stopped reading.
constexpr std::size_t kGatherMessages = 64;
constexpr std::size_t kGatherBytes = 256 * 1024;

struct CloseFrame {
    std::uint16_t code;
    const char* reason;
};
constexpr CloseFrame kReconnect{1001, "Reconnect to the community"};
constexpr CloseFrame kRenew{4001, "Renew community access"};
constexpr CloseFrame kLeft{4003, "Left server"};
constexpr CloseFrame kPasswordChanged{4004, "Server password changed"};
// An admission whose save failed; the failure's sentence is the reason.
constexpr std::uint16_t kAdmissionFailed = 1011;

// What the loop, the reader and the writer share. All three run on the connection's executor, one at a time, so
// plain fields suffice; only the queue's waker comes from other threads, and it posts onto that executor.
struct Shared {
    Shared(const asio::any_io_executor& ex, std::shared_ptr<const Clock> time)
        : wake(ex), reader_gate(ex), writer_wake(ex), clock(std::move(time)), keep_alive(clock->monotonic_now()) {}
    asio::steady_timer wake;         // the loop sleeps on it until the next tick or an event
    asio::steady_timer reader_gate;  // the reader sleeps on it until the loop took its message
    asio::steady_timer writer_wake;  // the writer sleeps on it while the queue is empty
    std::optional<WebSocketMessage> incoming;
    bool stopping = false;
    bool writer_stopped = false;  // a close frame is on its way, or the connection ends: nothing more is written
    bool write_failed = false;
    std::shared_ptr<const Clock> clock;  // the shared state's; its monotonic reading times the connection
    KeepAlive keep_alive;
};

// Sleeps until a moment of the shared clock's monotonic reading; the timer itself waits on the real clock.
void sleep_until(asio::steady_timer& timer, const Clock& clock, SteadyClock::time_point when) {
    const auto now = clock.monotonic_now();
    timer.expires_after(when > now ? when - now : SteadyClock::duration::zero());
}

void sleep_until_woken(asio::steady_timer& timer) { timer.expires_at(SteadyClock::time_point::max()); }

// Reads one message, hands it to the loop and waits until the loop has taken it before reading on. A read is
// thus pending while the loop handles a message, so the client's pings are still answered; at most one
// further message is read ahead, and it is handled only after the current one.
asio::awaitable<void> read_frames(WebSocketConnection& ws, std::shared_ptr<Shared> s) {
    for (;;) {
        WebSocketMessage message = co_await ws.read();
        if (s->stopping) break;
        const bool last = message.kind != WebSocketMessage::Kind::text;
        s->incoming = std::move(message);
        s->wake.cancel();
        if (last) break;
        s->keep_alive.pongs.parked(s->clock->monotonic_now());
        while (s->incoming && !s->stopping) {
            sleep_until_woken(s->reader_gate);
            co_await s->reader_gate.async_wait(tuple_awaitable);
        }
        if (s->stopping) break;
        s->keep_alive.pongs.unparked(s->clock->monotonic_now());
    }
}

// Whether an admission's registration of its connection landed, or its task gave up on it first.
enum class Registration : std::uint8_t { pending, registered, abandoned };

class ConnectionTask : public std::enable_shared_from_this<ConnectionTask> {
public:
    ConnectionTask(ConnectionStart start, std::unique_ptr<WebSocketConnection> ws)
        : app_(std::move(start.app)),
          ws_(std::move(ws)),
          guard_(std::move(start.guard)),
          shared_(std::make_shared<Shared>(ws_->executor(), app_.clock)) {
        session_.id = new_connection_id();
        session_.identity = std::move(start.identity);
        session_.access_expiry = start.access_expiry;
        session_.permissions_v2 = start.permissions_v2;
    }

    asio::awaitable<void> run() {
        auto queue = make_outbound_queue();
        receiver_ = std::move(queue.receiver);
        sender_ = std::move(queue.sender);
        // The stop reaches the task wherever it is: admitting, handling a message or waiting.
        std::weak_ptr<ConnectionTask> weak = weak_from_this();
        place_ = app_.sockets->enter([weak, ex = ws_->executor()] {
            asio::post(ex, [weak] {
                if (auto task = weak.lock()) task->begin_close(kReconnect);
            });
        });
        // The reader starts with the admission: a peer that goes while its admission waits in the commit queue
        // gives its place back then, not once the admission is saved and the loop reads the close.
        auto reading = read_frames(*ws_, shared_);  // named: see the g++ 12 note
        auto serving = admit_and_serve();
        co_await (std::move(reading) && std::move(serving));
    }

private:
    asio::awaitable<void> admit_and_serve() {
        auto refused = std::make_shared<std::atomic<bool>>(false);
        Status admitted = co_await admit(sender_, refused);
        if (!admitted) {
            if (closing_) {  // the stop's close is on its way
                receiver_.close();
                guard_.reset();
                stop_reader();
            } else if (peer_gone() || refused->load()) {
                end_silently();
            } else {
                auto refusing = refuse_admission(admitted.error().message);  // named: see the g++ 12 note
                co_await std::move(refusing);
            }
            co_return;
        }
        if (closing_) {
            co_await exit_path();
            co_return;
        }
        co_await (serve_loop() && write_queue());
    }

    std::string member_id() const { return std::string(str_field(session_.identity, "id")); }

    // The admission goes through the commit queue: its rule (the access gate) is read again on the document the
    // admission meets, and the connection is registered once the record is saved, so the admission's own snapshot
    // already counts it online. The registration may run on another task's lock hold, after this task stopped
    // waiting (its wait cancelled): it owns what it registers, and whichever of the two comes second decides what
    // happens to the entry, so a connection that never reached its loop is never left in the table.
    //
    // The wait gives up when the peer goes first. An admission nobody has taken yet is withdrawn at once; one
    // already taken into a batch is waited for until it has its result (commit_queued does not return before
    // then, cancelled or not), so the place this task gives back next is free only once that save is over and
    // the registration, if it landed, is on its way out again.
    asio::awaitable<Status> admit(const OutboundSender& sender, std::shared_ptr<std::atomic<bool>> refused) {
        const std::string member = member_id();
        // A refusal of the rule is told apart from a failed save: the socket then ends without a word.
        RouteRule rule{CommitGate::none, [member, refused, admission = admission_rule()](const Json& document) {
                           Status allowed = check_rule(document, member, admission);
                           if (!allowed) refused->store(true);
                           return allowed;
                       }};
        CommitRequest request = ruled_request(member, admit_member_command(session_.identity), std::move(rule));
        auto registration = std::make_shared<std::atomic<Registration>>(Registration::pending);
        request.after_save = [registration, id = session_.id,
                              entry = ConnectionEntry{session_.identity, sender, closed_, session_.permissions_v2}](
                                 ServerState& saved) {
            Registration expected = Registration::pending;
            if (!registration->compare_exchange_strong(expected, Registration::registered)) return;
            saved.live_connections.emplace(id, entry);
        };
        struct Abandon {
            ConnectionTask& task;
            std::shared_ptr<std::atomic<Registration>> registration;
            bool admitted = false;
            ~Abandon() {
                if (admitted) return;
                task.closed_->store(true);
                Registration expected = Registration::pending;
                if (registration->compare_exchange_strong(expected, Registration::abandoned)) return;
                // Registered on another hold, then the admission failed or stopped waiting: take the entry out
                // again on a hold of its own.
                auto removal = unregister(task.app_, task.session_.id);
                asio::co_spawn(task.ws_->executor(), std::move(removal), asio::detached);
            }
        } abandon{*this, registration};
        QueuedCommit queued{std::move(request), nullptr};
        auto committing = commit_queued(app_, std::move(queued));  // named: see the g++ 12 note
        auto watching = until_peer_gone();
        auto first = co_await (std::move(committing) || std::move(watching));
        if (first.index() != 0) co_return Failure("The connection ended");
        Result<CommitOutcome>& admitted = std::get<0>(first);
        abandon.admitted = admitted.ok();
        if (!admitted) co_return std::move(admitted).error();
        co_return success();
    }

    // Whether the reader handed over what ends the connection: the peer's close, a failed read, a binary message.
    bool peer_gone() const {
        return shared_->incoming.has_value() && shared_->incoming->kind != WebSocketMessage::Kind::text;
    }

    // Until the peer is gone. The reader wakes the loop's timer for whatever it hands over; before the loop starts,
    // nothing else waits on it.
    asio::awaitable<void> until_peer_gone() {
        while (!peer_gone()) {
            sleep_until_woken(shared_->wake);
            co_await shared_->wake.async_wait(tuple_awaitable);
        }
    }

    // The reader ends at its next step: a message it parked behind is never taken.
    void stop_reader() {
        shared_->stopping = true;
        shared_->reader_gate.cancel();
    }

    static asio::awaitable<void> unregister(AppState app, ConnectionId id) {
        auto state = co_await app.state->lock();
        if (state->live_connections.erase(id) > 0) broadcast_snapshots(*state);
    }

    // The access gate refused the admission, or the peer went first: nothing was registered, nothing is written.
    void end_silently() {
        receiver_.close();
        guard_.reset();
        stop_reader();
        ws_->abort();
    }

    // The admission failed (its save, say, on a full disk): nothing was registered, and the client learns why
    // instead of seeing its socket end without a word.
    asio::awaitable<void> refuse_admission(std::string sentence) {
        receiver_.close();
        guard_.reset();
        closing_ = true;
        stop_reader();
        auto closing = ws_->close(kAdmissionFailed, std::move(sentence), SEND_TIMEOUT);
        (void)co_await std::move(closing);
        place_.leave();
        ws_->abort();
    }

    asio::awaitable<void> serve_loop() {
        shared_->keep_alive.start(app_.clock->monotonic_now());
        std::weak_ptr<Shared> weak = shared_;
        receiver_.set_waker([weak, ex = ws_->executor()] {
            asio::post(ex, [weak] {
                if (auto s = weak.lock()) s->writer_wake.cancel();
            });
        });
        ws_->on_pong([weak] {
            if (auto s = weak.lock()) s->keep_alive.pongs.pong(s->clock->monotonic_now());
        });

        std::minstd_rand pick(std::random_device{}());
        bool open = true;
        while (open) {
            if (shared_->write_failed || closing_) break;
            KeepAlive& keep_alive = shared_->keep_alive;
            const bool ready[2] = {shared_->incoming.has_value(), keep_alive.tick_due(app_.clock->monotonic_now())};
            if (!ready[0] && !ready[1]) {
                sleep_until(shared_->wake, *app_.clock, keep_alive.next_tick());
                co_await shared_->wake.async_wait(tuple_awaitable);
                continue;
            }
            // Fair choice: each pass starts looking at a random one of the two sources.
            const unsigned first = pick() % 2;
            const unsigned source = ready[first] ? first : 1 - first;
            open = source == 0 ? co_await on_frame() : co_await on_tick();
        }
        co_await exit_path();
    }

    // The one writer of the queue. It runs beside the loop, so the queue keeps draining while a message of this
    // connection waits for the state lock or is handled; otherwise a burst of senders overflows every queue.
    // Everything waiting goes out in one gathered write, straight from the shared frames, which the batch keeps
    // alive until the write is done.
    asio::awaitable<void> write_queue() {
        std::vector<OutboundMessage> batch;
        std::vector<asio::const_buffer> frames;
        while (!shared_->writer_stopped) {
            batch.clear();
            if (receiver_.pop_batch(batch, kGatherMessages, kGatherBytes) == 0) {
                sleep_until_woken(shared_->writer_wake);
                co_await shared_->writer_wake.async_wait(tuple_awaitable);
                continue;
            }
            frames.clear();
            for (const OutboundMessage& message : batch) {
                const auto head = message.text.frame_head();
                frames.emplace_back(head.data(), head.size());
                frames.emplace_back(message.text->data(), message.text->size());
            }
            Status written = co_await ws_->write_frames(frames, SEND_TIMEOUT);
            batch.clear();
            if (!written.ok()) {
                shared_->write_failed = true;
                shared_->writer_stopped = true;
                shared_->wake.cancel();
            }
        }
    }

    asio::awaitable<bool> on_frame() {
        WebSocketMessage message = std::move(*shared_->incoming);
        shared_->incoming.reset();
        shared_->reader_gate.cancel();
        if (message.kind != WebSocketMessage::Kind::text) co_return false;
        auto parsed = parse_json(message.data);
        if (!parsed) {
            reply(error_reply(nullptr, "Invalid JSON"));
            co_return true;
        }
        Status handled = co_await handle_socket_message(app_, session_, *parsed, *app_.clock);
        if (!handled.ok()) reply(error_reply(&*parsed, handled.error().message));
        co_return true;
    }

    // Error replies go through the task's own side of the queue: the writer is the only one writing messages, and
    // a reply queued behind the success replies of earlier messages keeps their order.
    void reply(const Json& message) { send_to_connection(sender_, *closed_, message); }

    bool must_reconnect() const { return closed_->load() || app_.shutting_down->load(); }

    asio::awaitable<bool> on_tick() {
        KeepAlive& keep_alive = shared_->keep_alive;
        keep_alive.tick_taken();
        if (must_reconnect()) co_return co_await close_with(kReconnect);
        {
            auto state = co_await app_.state->lock();
            // Checked again: an overflow or the shutdown while this task waited for the lock also removes the
            // entry, and must not read as the member having left.
            if (must_reconnect()) {
                state.release();
                co_return co_await close_with(kReconnect);
            }
            expire_relay_access(voice_scope(*state));
            if (!has_community_access(state->store.document(), member_id())) {
                state.release();
                co_return co_await close_with(kPasswordChanged);
            }
            if (!state->live_connections.contains(session_.id)) {
                state.release();
                co_return co_await close_with(kLeft);
            }
        }
        if (app_.clock->unix_seconds() >= session_.access_expiry) co_return co_await close_with(kRenew);
        const KeepAlive::Verdict verdict = keep_alive.check(app_.clock->monotonic_now());
        if (verdict == KeepAlive::Verdict::cut) co_return false;
        if (verdict == KeepAlive::Verdict::ping) {
            if (!(co_await ws_->ping(SEND_TIMEOUT)).ok()) co_return false;
            keep_alive.pinged(app_.clock->monotonic_now());
        }
        co_return true;
    }

    asio::awaitable<bool> close_with(CloseFrame frame) {
        begin_close(frame);
        co_return false;
    }

    // The close frame ends the connection whether or not it could be written; the client's reply is not awaited.
    // The WebSocket layer's close waits for that reply, so it finishes on its own beside the exit path (bounded by
    // SEND_TIMEOUT, which cuts a client that never answers); the socket is cut once it is done. The first close
    // decided wins; the stop calls this from outside the loop, which then ends at its next pass.
    void begin_close(CloseFrame frame) {
        if (closing_) return;
        closing_ = true;
        closed_->store(true);  // broadcasts skip and prune it from now on
        stop_writer();
        shared_->wake.cancel();
        std::shared_ptr<WebSocketConnection> ws = ws_;  // a named value: see the relay-access task's note
        auto finishing = finish_close(std::move(ws), frame, std::move(place_));
        asio::co_spawn(ws_->executor(), std::move(finishing), asio::detached);
    }

    static asio::awaitable<void> finish_close(std::shared_ptr<WebSocketConnection> ws, CloseFrame frame,
                                              RunningSockets::Place place) {
        auto closing = ws->close(frame.code, frame.reason, SEND_TIMEOUT);
        (void)co_await std::move(closing);
        place.leave();
        ws->abort();
    }

    void stop_writer() {
        shared_->writer_stopped = true;
        shared_->writer_wake.cancel();
    }

    asio::awaitable<void> exit_path() {
        place_.leave();  // nothing more to send (a close on its way holds its own place): the stop need not wait
        // A closing connection takes no more messages: broadcasts skip and prune it from now on, so mass
        // disconnects do not fill the queues of connections that are about to go.
        closed_->store(true);
        receiver_.close();
        stop_writer();
        {
            auto state = co_await app_.state->lock();
            state->live_connections.erase(session_.id);
            leave_call(voice_scope(*state), session_.id);
            broadcast_snapshots(*state);
        }
        sender_ = OutboundSender();
        guard_.reset();
        stop_reader();
        if (!closing_) ws_->abort();  // a close in flight cuts the socket itself once it is done
    }

    AppState app_;
    std::shared_ptr<WebSocketConnection> ws_;  // shared with a close still finishing after the task ended
    ConnectionGuard guard_;
    std::shared_ptr<Shared> shared_;
    SocketSession session_;
    OutboundReceiver receiver_;
    OutboundSender sender_;  // the task's own side, for its error replies
    ClosedFlag closed_ = new_closed_flag();
    bool closing_ = false;  // a close frame is on its way
    RunningSockets::Place place_;  // among the sockets the stop waits for, until the close is done
};

}  // namespace

RouteRule admission_rule() { return RouteRule{CommitGate::access, nullptr}; }

asio::awaitable<void> run_connection(ConnectionStart start, std::unique_ptr<WebSocketConnection> socket) {
    // Everything of one connection runs on the socket's own executor, which runs one handler at a time.
    auto ex = socket->executor();
    auto task = std::make_shared<ConnectionTask>(std::move(start), std::move(socket));
    // A named lambda: g++ 12 destroys a capturing lambda written inside a co_await expression twice, which
    // released the task once too often and freed it while the spawned coroutine still held it.
    auto run_task = [task]() { return task->run(); };
    co_await asio::co_spawn(ex, std::move(run_task), asio::use_awaitable);
}

}  // namespace bm
