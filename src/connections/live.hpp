#pragma once
// The table of admitted sockets and the bounded per-connection outbound queues.
//
// Every message for a client is pushed on its connection's queue; only the connection task takes messages off
// and writes them. A push never waits: a full or closed queue drops the message and marks the connection
// closed, so a stalled client costs the broadcaster nothing and is closed by its own task at the next tick.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"

namespace bm {

// The random version-4 UUID of one socket connection; never sent to a client nor stored.
struct ConnectionId {
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const ConnectionId&) const = default;
};

ConnectionId new_connection_id();
std::string to_string(const ConnectionId& id);  // lower-case hyphenated form (tests and diagnostics)

struct ConnectionIdHash {
    std::size_t operator()(const ConnectionId& id) const noexcept;
};

constexpr std::size_t OUTBOUND_CAPACITY = 128;

enum class PushOutcome { pushed, full, closed };

namespace detail {
struct OutboundQueueState;
}
struct OutboundQueuePair;
OutboundQueuePair make_outbound_queue(std::size_t capacity);

// A sending side of one connection's queue. Copies share the queue.
class OutboundSender {
public:
    OutboundSender() = default;
    // Appends the message without waiting; refuses when the queue is closed or already holds its capacity.
    PushOutcome push(Json message) const;
    bool is_closed() const;

private:
    friend OutboundQueuePair make_outbound_queue(std::size_t capacity);
    explicit OutboundSender(std::shared_ptr<detail::OutboundQueueState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::OutboundQueueState> state_;
};

// The one receiving side, owned by the connection task. Dropping it closes the queue and discards what waits.
class OutboundReceiver {
public:
    OutboundReceiver() = default;
    OutboundReceiver(OutboundReceiver&&) noexcept = default;
    OutboundReceiver& operator=(OutboundReceiver&& other) noexcept;
    OutboundReceiver(const OutboundReceiver&) = delete;
    OutboundReceiver& operator=(const OutboundReceiver&) = delete;
    ~OutboundReceiver();

    // Takes the oldest waiting message, freeing its place.
    std::optional<Json> try_pop();
    std::size_t size() const;
    // Called (from the pushing thread, outside the queue's lock) after every successful push, so the consumer
    // can wake up. It must not block.
    void set_waker(std::function<void()> waker);
    // Closes the queue: waiting messages are discarded and every later push is refused.
    void close();

private:
    friend OutboundQueuePair make_outbound_queue(std::size_t capacity);
    explicit OutboundReceiver(std::shared_ptr<detail::OutboundQueueState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::OutboundQueueState> state_;
};

struct OutboundQueuePair {
    OutboundSender sender;
    OutboundReceiver receiver;
};

OutboundQueuePair make_outbound_queue(std::size_t capacity = OUTBOUND_CAPACITY);

using ClosedFlag = std::shared_ptr<std::atomic<bool>>;
inline ClosedFlag new_closed_flag() { return std::make_shared<std::atomic<bool>>(false); }

// One admitted connection as the rest of the server sees it.
struct ConnectionEntry {
    Json identity;           // the member profile of the verified session token; its "id" is the member id
    OutboundSender outbound;
    ClosedFlag closed;       // shared with the connection task; set by any refused push; never reset
    bool permissions_v2 = false;
};

using LiveConnections = std::unordered_map<ConnectionId, ConnectionEntry, ConnectionIdHash>;

// The push rule every producer follows: a refused push drops the message and sets the connection's flag.
PushOutcome send_to_connection(const OutboundSender& outbound, std::atomic<bool>& closed, Json message);
PushOutcome send_to_connection(const ConnectionEntry& entry, Json message);
// The same for a connection by id; a connection that is no longer live gets nothing.
void push_to_connection(const LiveConnections& live, const ConnectionId& id, Json message);

// The member id of a connection's identity (the empty text when it has none).
std::string_view connection_member_id(const ConnectionEntry& entry);

// Ids of every live connection of one member, in the table's order.
std::vector<ConnectionId> connections_of_member(const LiveConnections& live, std::string_view member_id);

}  // namespace bm
