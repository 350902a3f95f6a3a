#include "server/socket_connection.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/access.hpp"
#include "connections/context_wakes.hpp"
#include "server/commit.hpp"
#include "server/snapshot.hpp"
#include "server/socket_admission.hpp"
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

// What the writer takes off the queue for one gathered write: everything queued goes out together (two iovecs a
// message, well under IOV_MAX), while one write stays small enough for SEND_TIMEOUT to mean a client that
// stopped reading.
constexpr std::size_t kGatherMessages = OUTBOUND_CAPACITY;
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
// plain fields suffice; only the queue's waker comes from other threads, and it posts onto that executor, and the
// admission's registration may open the life from another thread.
struct Shared {
    Shared(const asio::any_io_executor& ex, std::shared_ptr<const Clock> time)
        : wake(ex), reader_gate(ex), writer_wake(ex), clock(std::move(time)), keep_alive(clock->monotonic_now()) {}
    asio::steady_timer wake;         // the loop sleeps on it until the next tick or an event
    asio::steady_timer reader_gate;  // the reader sleeps on it until the loop took its message
    asio::steady_timer writer_wake;  // the writer sleeps on it while the queue is empty
    std::optional<WebSocketMessage> incoming;
    std::shared_ptr<SocketLife> life = std::make_shared<SocketLife>();
    std::shared_ptr<const Clock> clock;  // the shared state's; its monotonic reading times the connection
    KeepAlive keep_alive;

    SocketStage stage() const { return life->stage(); }
    // Moves the life on and wakes whoever it concerns: from closing on nothing is written and the loop ends at its
    // next pass; once closed, the reader ends at its next step. Gives the stage it was at.
    SocketStage advance(SocketStage to) {
        const SocketStage was = life->advance(to);
        if (to >= SocketStage::closing) {
            writer_wake.cancel();
            wake.cancel();
        }
        if (to == SocketStage::closed) reader_gate.cancel();
        return was;
    }
};

// Sleeps until a moment of the shared clock's monotonic reading; the timer itself waits on the real clock.
void sleep_until(asio::steady_timer& timer, const Clock& clock, SteadyClock::time_point when) {
    const auto now = clock.monotonic_now();
    timer.expires_after(when > now ? when - now : SteadyClock::duration::zero());
}

void sleep_until_woken(asio::steady_timer& timer) { timer.expires_at(SteadyClock::time_point::max()); }

// Whose allowance a connection's reads draw on (`charge_socket_bytes`).
struct ReadAllowance {
    std::shared_ptr<ConnectionLimits> limits;
    std::string member_id;
};

// Reads one message, hands it to the loop and waits until the loop has taken it before reading on. A read is
// thus pending while the loop handles a message, so the client's pings are still answered; at most one
// further message is read ahead, and it is handled only after the current one. Every message read draws on its
// member's allowance across all their sockets; past it, nothing more is read until the debt is paid off: the
// client's bytes wait in the kernel's buffers and TCP slows it down, and its connection stays open.
asio::awaitable<void> read_frames(WebSocketConnection& ws, std::shared_ptr<Shared> s, ReadAllowance allowance) {
    for (;;) {
        WebSocketMessage message = co_await ws.read();
        if (s->stage() == SocketStage::closed) break;
        const bool last = message.kind != WebSocketMessage::Kind::text;
        if (!last) charge_socket_bytes(*allowance.limits, allowance.member_id, message.data.size());
        s->incoming = std::move(message);
        s->wake.cancel();
        if (last) break;
        s->keep_alive.pongs.parked(s->clock->monotonic_now());
        while (s->incoming && s->stage() != SocketStage::closed) {
            sleep_until_woken(s->reader_gate);
            co_await s->reader_gate.async_wait(tuple_awaitable);
        }
        for (auto pause = socket_pause(*allowance.limits, allowance.member_id);
             pause > SteadyClock::duration::zero() && s->stage() != SocketStage::closed;
             pause = socket_pause(*allowance.limits, allowance.member_id)) {
            s->reader_gate.expires_after(pause);
            co_await s->reader_gate.async_wait(tuple_awaitable);
        }
        if (s->stage() == SocketStage::closed) break;
        s->keep_alive.pongs.unparked(s->clock->monotonic_now());
    }
}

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
        auto reading = read_frames(*ws_, shared_, ReadAllowance{app_.connection_limits, member_id()});  // named: see the g++ 12 note
        auto serving = admit_and_serve();
        co_await (std::move(reading) && std::move(serving));
    }

private:
    // The admission first (see `admit`): a refusal of the access gate, or the peer going first, ends the socket
    // without a word; any other failure is told with a close frame.
    asio::awaitable<void> admit_and_serve() {
        auto gone = until_peer_gone();
        auto admitting = admit(app_, session_.id,
                               ConnectionEntry{session_.identity, sender_, closed_, session_.permissions_v2},
                               shared_->life, std::move(gone));  // named: see the g++ 12 note
        Status admitted = co_await std::move(admitting);
        if (!admitted) {
            if (shared_->stage() == SocketStage::closing) {  // the stop's close is on its way
                receiver_.close();
                guard_.reset();
                shared_->advance(SocketStage::closed);
            } else if (peer_gone() || admitted.error().kind == Failure::Kind::gate) {
                end_silently();
            } else {
                auto refusing = refuse_admission(admitted.error().message);  // named: see the g++ 12 note
                co_await std::move(refusing);
            }
            co_return;
        }
        if (shared_->stage() >= SocketStage::closing) {  // the stop came while the admission was saved
            co_await exit_path();
            co_return;
        }
        // Opened by its registration; were that step lost to a throw, the first tick finds no entry and closes.
        shared_->advance(SocketStage::open);
        co_await (serve_loop() && write_queue());
    }

    std::string member_id() const { return std::string(str_field(session_.identity, "id")); }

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

    // The access gate refused the admission, or the peer went first: nothing was registered, nothing is written.
    // A message the reader parked behind is never taken.
    void end_silently() {
        receiver_.close();
        guard_.reset();
        shared_->advance(SocketStage::closed);
        ws_->abort();
    }

    // The admission failed (its save, say, on a full disk): nothing was registered, and the client learns why
    // instead of seeing its socket end without a word.
    asio::awaitable<void> refuse_admission(std::string sentence) {
        receiver_.close();
        guard_.reset();
        shared_->advance(SocketStage::closed);
        auto closing = ws_->close(kAdmissionFailed, std::move(sentence), SEND_TIMEOUT);
        (void)co_await std::move(closing);
        place_.leave();
        ws_->abort();
    }

    asio::awaitable<void> serve_loop() {
        shared_->keep_alive.start(app_.clock->monotonic_now());
        std::weak_ptr<Shared> weak = shared_;
        // Gathered with the other wake-ups of this I/O context: one hand-over per fan-out, not one per queue.
        receiver_.set_waker(context_waker(ws_->executor(), [weak, ex = ws_->executor()] {
            asio::dispatch(ex, [weak] {
                if (auto s = weak.lock()) s->writer_wake.cancel();
            });
        }));
        ws_->on_pong([weak] {
            if (auto s = weak.lock()) s->keep_alive.pongs.pong(s->clock->monotonic_now());
        });

        std::minstd_rand pick(std::random_device{}());
        bool open = true;
        while (open && shared_->stage() == SocketStage::open) {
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
        while (shared_->stage() == SocketStage::open) {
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
            // A failed write ends the connection; one failing beside a close on its way leaves that close to end it.
            if (!written.ok() && shared_->stage() == SocketStage::open) shared_->advance(SocketStage::closed);
        }
    }

    asio::awaitable<bool> on_frame() {
        WebSocketMessage message = std::move(*shared_->incoming);
        shared_->incoming.reset();
        shared_->reader_gate.cancel();
        if (message.kind != WebSocketMessage::Kind::text) co_return false;
        // The text goes once read: a large message is not held twice while it waits for its answer.
        auto parsed = read_socket_message(std::exchange(message.data, std::string()));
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
        if (shared_->stage() >= SocketStage::closing) return;
        closed_->store(true);  // broadcasts skip and prune it from now on
        shared_->advance(SocketStage::closing);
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

    asio::awaitable<void> exit_path() {
        place_.leave();  // nothing more to send (a close on its way holds its own place): the stop need not wait
        // A closing connection takes no more messages: broadcasts skip and prune it from now on, so mass
        // disconnects do not fill the queues of connections that are about to go.
        closed_->store(true);
        receiver_.close();
        const SocketStage was = shared_->advance(SocketStage::closed);
        {
            auto state = co_await app_.state->lock();
            state->live_connections.erase(session_.id);
            leave_call(voice_scope(*state), session_.id);
            broadcast_snapshots(*state);
        }
        sender_ = OutboundSender();
        guard_.reset();
        if (was != SocketStage::closing) ws_->abort();  // a close in flight cuts the socket itself once it is done
    }

    AppState app_;
    std::shared_ptr<WebSocketConnection> ws_;  // shared with a close still finishing after the task ended
    ConnectionGuard guard_;
    std::shared_ptr<Shared> shared_;
    SocketSession session_;
    OutboundReceiver receiver_;
    OutboundSender sender_;  // the task's own side, for its error replies
    ClosedFlag closed_ = new_closed_flag();
    RunningSockets::Place place_;  // among the sockets the stop waits for, until the close is done
};

}  // namespace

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
