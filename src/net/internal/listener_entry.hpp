#pragma once
// One connection as the listener keeps it: its places in the slots and in the ledger, its executor, and how the
// graceful stop ends it.
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "net/internal/transport.hpp"
#include "net/shares/ledger.hpp"
#include "net/shares/slots.hpp"

namespace bm::net {

struct ListenerEntry {
    SlotTable::Id id = 0;
    Ledger::Id cost = 0;
    asio::any_io_executor strand;
    // How full the caps were with this connection in (0 to 1): its deadlines shorten with it.
    double fill = 0;
    std::shared_ptr<ConnectionSlot> slot = std::make_shared<ConnectionSlot>();
};

// Ends a connection as the graceful stop does: at once while it waits for a request, after its current request
// otherwise (HTTP/2: GOAWAY, the streams taken finish). Runs on the connection's own executor.
inline void end_gracefully(const std::shared_ptr<ListenerEntry>& e) {
    e->slot->stopping = true;
    if (e->slot->idle && e->slot->stream) e->slot->stream->close();
    if (e->slot->on_stop) e->slot->on_stop();
}

// The requests of one connection in flight: while one is, the connection never gives way to a newcomer.
struct InFlight {
    std::size_t requests = 0;
};

}  // namespace bm::net
