#pragma once
// The table of admitted sockets and the bounded per-connection outbound queues.
//
// Every message for a client is pushed on its connection's queue as serialised text; only the connection's writer
// takes messages off and writes them. A message meant for many clients is serialised once and the same immutable
// buffer goes into every queue, so a broadcast costs one serialisation and each queue only a reference.
// A push never waits: a full or closed queue drops the message and marks the connection closed, so a stalled
// client costs the broadcaster nothing and is closed by its own task at the next tick.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
// The text one connection may have waiting. Bounding by count alone let 128 snapshots of a large community
// pile up per stalled client.
constexpr std::size_t OUTBOUND_BYTE_CAPACITY = 8u << 20;

enum class PushOutcome { pushed, full, closed };

// One serialised message, shared read-only by every queue it was pushed to, with the head of the WebSocket frame
// that carries it, made once: server frames are unmasked, so every connection writes the very same bytes.
class SharedText {
public:
    SharedText() = default;
    // Any shared text can be pushed; its frame head is made here.
    SharedText(std::shared_ptr<const std::string> text);  // NOLINT(google-explicit-constructor)

    const std::string& operator*() const { return *text_; }
    const std::string* operator->() const { return text_.get(); }
    const std::string* get() const { return text_.get(); }
    explicit operator bool() const { return static_cast<bool>(text_); }
    // The frame head to write before the text.
    std::span<const unsigned char> frame_head() const { return {head_.data(), head_size_}; }

private:
    std::shared_ptr<const std::string> text_;
    std::array<unsigned char, 10> head_{};
    std::uint8_t head_size_ = 0;
};

// The compact serialisation of `message`, ready to be pushed to any number of queues.
SharedText share_text(const Json& message);

enum class MessageKind : std::uint8_t {
    ordinary,  // kept and written in order, whatever else is pushed
    snapshot,  // the whole state a viewer may see: a newer one replaces an unsent older one in place
};

struct OutboundMessage {
    SharedText text;
    MessageKind kind = MessageKind::ordinary;
};

namespace detail {
struct OutboundQueueState;
}
struct OutboundQueuePair;
OutboundQueuePair make_outbound_queue(std::size_t capacity, std::size_t byte_capacity);

// A sending side of one connection's queue. Copies share the queue.
class OutboundSender {
public:
    OutboundSender() = default;
    // Appends the message without waiting; refuses when the queue is closed or would exceed its count or byte
    // capacity. A snapshot replaces the unsent snapshot the queue still holds, at that one's position, so what
    // was queued after it still follows the newer state.
    PushOutcome push(OutboundMessage message) const;
    // Serialises and appends one ordinary message.
    PushOutcome push(const Json& message) const;
    // Appends several in order under one hold of the queue, waking the consumer at most once; stops at the
    // first refused one and says so.
    PushOutcome push_all(std::span<OutboundMessage> messages) const;
    bool is_closed() const;

private:
    friend OutboundQueuePair make_outbound_queue(std::size_t capacity, std::size_t byte_capacity);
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
    std::optional<OutboundMessage> try_pop();
    // Takes the oldest waiting messages in order under one hold of the queue, freeing their places: at most
    // `max_count`, and no more once `max_bytes` of text are taken (the first is always taken). Gives how many.
    std::size_t pop_batch(std::vector<OutboundMessage>& out, std::size_t max_count, std::size_t max_bytes);
    std::size_t size() const;
    std::size_t bytes() const;  // the text waiting, in bytes
    // Called (from the pushing thread, outside the queue's lock) after a push that made the empty queue
    // non-empty, so the consumer can wake up; the consumer takes messages until the queue is empty before it
    // waits again. It must not block.
    void set_waker(std::function<void()> waker);
    // Closes the queue: waiting messages are discarded and every later push is refused.
    void close();

private:
    friend OutboundQueuePair make_outbound_queue(std::size_t capacity, std::size_t byte_capacity);
    explicit OutboundReceiver(std::shared_ptr<detail::OutboundQueueState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::OutboundQueueState> state_;
};

struct OutboundQueuePair {
    OutboundSender sender;
    OutboundReceiver receiver;
};

OutboundQueuePair make_outbound_queue(std::size_t capacity = OUTBOUND_CAPACITY,
                                      std::size_t byte_capacity = OUTBOUND_BYTE_CAPACITY);

// Every running connection task, so that the stop reaches them all at once rather than at their next ticks (a
// task busy with a message of its own does not tick), and can wait until each has sent its close frame. A task
// enters before its admission and leaves once its close handshake is over or it ended without one.
class RunningSockets : public std::enable_shared_from_this<RunningSockets> {
public:
    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) {}
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { leave(); }
        void leave();

    private:
        friend class RunningSockets;
        std::shared_ptr<RunningSockets> owner_;
        std::uint64_t id_ = 0;
    };

    // `wake` must not block; it is called from the stopping thread, at once when the stop has already begun.
    Place enter(std::function<void()> wake);
    // Wakes every task in, and every task that enters from now on.
    void stop();
    std::size_t count() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::function<void()>> wakers_;
    std::uint64_t next_id_ = 1;
    bool stopping_ = false;
};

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
PushOutcome send_to_connection(const OutboundSender& outbound, std::atomic<bool>& closed, OutboundMessage message);
PushOutcome send_to_connection(const ConnectionEntry& entry, OutboundMessage message);
// Several messages for one connection with one wake-up, under the same rule.
PushOutcome send_all_to_connection(const ConnectionEntry& entry, std::span<OutboundMessage> messages);
// One message for one connection: serialised here.
PushOutcome send_to_connection(const OutboundSender& outbound, std::atomic<bool>& closed, const Json& message);
PushOutcome send_to_connection(const ConnectionEntry& entry, const Json& message);
// The same for a connection by id; a connection that is no longer live gets nothing.
void push_to_connection(const LiveConnections& live, const ConnectionId& id, const Json& message);
void push_to_connection(const LiveConnections& live, const ConnectionId& id, OutboundMessage message);

// The member id of a connection's identity (the empty text when it has none).
std::string_view connection_member_id(const ConnectionEntry& entry);

// Ids of every live connection of one member, in the table's order.
std::vector<ConnectionId> connections_of_member(const LiveConnections& live, std::string_view member_id);

}  // namespace bm
