#pragma once
// The admission of a member's socket and the life of the connection it starts. The admission goes through the
// commit queue: its rule (the access gate) is read again on the document it meets, and the connection is
// registered on the hold that saved the admission, so the admission's own snapshot already counts it online.
#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/failure.hpp"
#include "connections/live.hpp"

namespace bm {

struct AppState;
struct RouteRule;

// What a member's socket needs to be admitted: the access gate ("Server password required"), read by the handshake
// and again on the document the admission meets in the commit queue.
RouteRule admission_rule();

// Where one connection is in its life. It only moves forward, and may skip a stage (the stop's close can come
// while the admission still waits; a refused admission ends without a close frame):
//   admitting: its admission waits in the commit queue; nothing of it is registered;
//   open:      registered among the live connections; its messages are read and its queue written;
//   closing:   a close frame is on its way: nothing more is written, the loop ends at its next pass;
//   closed:    its task is over: the reader stops at its next step (a close in flight finishes on its own).
enum class SocketStage : std::uint8_t { admitting, open, closing, closed };

// A connection's stage, shared with its admission's registration, which runs on whichever task's hold saves the
// admission: that one only opens it, and only while it is still admitting. Everything else moves it on the
// connection's own executor.
class SocketLife {
public:
    SocketStage stage() const { return stage_.load(); }
    // Moves on to `to` unless it is there or further already; gives the stage it was at.
    SocketStage advance(SocketStage to);
    // The registration: admitting → open. False when anything moved it on first.
    bool open();

private:
    std::atomic<SocketStage> stage_{SocketStage::admitting};
};

// Admits the member of `entry` and registers the connection as `id` once the admission is saved, opening `life`.
// Gives up when `gone` (the peer going) ends first: an admission nobody has taken yet is withdrawn at once; one
// already taken into a batch is waited for until it has its outcome, so the place its task gives back next is free
// only once that save is over. When the admission does not succeed, `life` is closed (a close of the stop already
// on its way stays `closing`) and a registration that landed is taken out again on a hold of its own, so a
// connection that never reached its loop is never left in the table. A refusal of the access gate is a failure of
// kind `Failure::Kind::gate`; `gone` ending first is "The connection ended".
boost::asio::awaitable<Status> admit(AppState app, ConnectionId id, ConnectionEntry entry,
                                     std::shared_ptr<SocketLife> life, boost::asio::awaitable<void> gone);

}  // namespace bm
