/*
 * Provides per-connection outbound queues, connection ids, a registry of running sockets and
 * helpers that send to live connections. A sender and a receiver share one mutex-guarded state:
 * pushes obey caps on message count and text bytes, and a waiting snapshot is replaced in place.
 * The receiver's waker runs outside the lock, and only when a push makes the empty queue
 * non-empty. Closing the receiver empties the queue and makes later pushes report closed.
 * RunningSockets keeps each socket's wake-up so stop can call them all, including late entrants.
 */
#include "connections/live.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "common/random.hpp"
#include "net/websocket.hpp"

namespace bm {

namespace detail {
struct OutboundQueueState {
    OutboundQueueState(std::size_t cap, std::size_t byte_cap) : capacity(cap), byte_capacity(byte_cap) {}
    // capacity counts messages and byte_capacity counts text bytes; a push must fit within both.
    const std::size_t capacity;
    const std::size_t byte_capacity;
    mutable std::mutex mutex;
    std::deque<OutboundMessage> messages;
    // Every push, pop and close keeps this equal to the summed text sizes of the queued messages.
    std::size_t bytes = 0;  // the text of `messages`
    bool closed = false;
    // Guarded by mutex; copied out before it is called. Shared, so that the copy of every wake-up is a count,
    // not a new function.
    std::shared_ptr<const std::function<void()>> waker;
};
}  // namespace detail

ConnectionId new_connection_id() {
    ConnectionId id;
    Bytes raw = random_bytes(id.bytes.size());
    std::memcpy(id.bytes.data(), raw.data(), id.bytes.size());
    // Sets the same version and variant bits as new_uuid_v4, so to_string gives the same
    // hyphenated shape.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::string to_string(const ConnectionId& id) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
        // A dash before bytes 4, 6, 8 and 10 gives hex groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[id.bytes[i] >> 4]);
        out.push_back(digits[id.bytes[i] & 0x0F]);
    }
    return out;
}

std::size_t ConnectionIdHash::operator()(const ConnectionId& id) const noexcept {
    // The bytes are random already; fold them.
    std::uint64_t a = 0, b = 0;
    // memcpy reads the two 8-byte halves with no alignment or aliasing concerns; the second half
    // is multiplied before the xor, so equal halves do not cancel to zero.
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

SharedText::SharedText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {
    // A null text keeps no frame head; otherwise the WebSocket text-frame head for its size is
    // built once, here.
    if (!text_) return;
    const FrameHead head = text_frame_head(text_->size());
    std::memcpy(head_.data(), head.bytes.data(), head.size);
    head_size_ = head.size;
}

// The JSON is serialised once, and every queue given the result holds the same string.
SharedText share_text(const Json& message) { return std::make_shared<const std::string>(dump_compact(message)); }

namespace {
// A message without text counts as zero bytes.
std::size_t text_size(const OutboundMessage& message) { return message.text ? message.text->size() : 0; }
}  // namespace

OutboundQueuePair make_outbound_queue(std::size_t capacity, std::size_t byte_capacity) {
    auto state = std::make_shared<detail::OutboundQueueState>(capacity, byte_capacity);
    return OutboundQueuePair{OutboundSender(state), OutboundReceiver(state)};
}

namespace {

// One message into the locked queue; sets `wake` when it made the empty queue non-empty.
PushOutcome push_locked(detail::OutboundQueueState& state, OutboundMessage& message, SharedText& replaced,
                        std::shared_ptr<const std::function<void()>>& wake) {
    const std::size_t size = text_size(message);
    if (state.closed) return PushOutcome::closed;
    auto& queue = state.messages;
    auto older = queue.end();
    if (message.kind == MessageKind::snapshot) {
        // At most one snapshot ever waits, since each push of one replaces the one before.
        older = std::find_if(queue.begin(), queue.end(),
                             [](const OutboundMessage& m) { return m.kind == MessageKind::snapshot; });
    }
    if (older != queue.end()) {
        // Replacing swaps the old size for the new one in the byte total. With 900 bytes queued, a
        // 300-byte snapshot waiting and a 500-byte one arriving, the total would be 1100, which is
        // refused as full under a cap of 1000, and the older snapshot stays. On success the
        // message count is unchanged and the new snapshot takes the old one's place in line.
        const std::size_t bytes = state.bytes - text_size(*older) + size;
        if (bytes > state.byte_capacity) return PushOutcome::full;
        state.bytes = bytes;
        // The old text is handed out so that it is freed after the lock is released.
        replaced = std::move(older->text);
        *older = std::move(message);
    } else {
        // On either full return, the message is left unmoved.
        if (queue.size() >= state.capacity) return PushOutcome::full;
        if (state.bytes + size > state.byte_capacity) return PushOutcome::full;
        state.bytes += size;
        queue.push_back(std::move(message));
        // Only the first waiting message wakes the consumer: it takes messages until the queue is empty
        // before it sleeps again, so later ones need no wake-up (one fewer thread hand-off per receiver).
        if (queue.size() == 1) wake = state.waker;
    }
    return PushOutcome::pushed;
}

}  // namespace

PushOutcome OutboundSender::push(OutboundMessage message) const {
    if (!state_) return PushOutcome::closed;
    std::shared_ptr<const std::function<void()>> wake;
    SharedText replaced;  // freed outside the lock
    PushOutcome outcome;
    {
        std::lock_guard lock(state_->mutex);
        outcome = push_locked(*state_, message, replaced, wake);
    }
    // The waker is called after the lock is released, so it never runs while this queue's mutex is
    // held.
    if (wake) (*wake)();
    return outcome;
}

PushOutcome OutboundSender::push_all(std::span<OutboundMessage> messages) const {
    if (!state_) return PushOutcome::closed;
    std::shared_ptr<const std::function<void()>> wake;
    std::vector<SharedText> replaced;  // freed outside the lock
    PushOutcome outcome = PushOutcome::pushed;
    {
        std::lock_guard lock(state_->mutex);
        // Pushing stops at the first message that is not pushed; the ones before it stay queued,
        // and the outcome returned is the failing one. An empty span returns pushed. At most one
        // wake-up results, since only the push into an empty queue sets it.
        for (OutboundMessage& message : messages) {
            SharedText older;
            outcome = push_locked(*state_, message, older, wake);
            if (older) replaced.push_back(std::move(older));
            if (outcome != PushOutcome::pushed) break;
        }
    }
    if (wake) (*wake)();
    return outcome;
}

PushOutcome OutboundSender::push(const Json& message) const { return push(OutboundMessage{share_text(message)}); }

bool OutboundSender::is_closed() const {
    // A sender without state counts as closed.
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
    if (this != &other) {
        // The queue this receiver held is closed before it takes the other's, so that queue's
        // senders see closed.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

OutboundReceiver::~OutboundReceiver() { close(); }

std::optional<OutboundMessage> OutboundReceiver::try_pop() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->messages.empty()) return std::nullopt;
    OutboundMessage message = std::move(state_->messages.front());
    state_->messages.pop_front();
    // Subtracted so that bytes keeps matching the text still queued.
    state_->bytes -= text_size(message);
    return message;
}

std::size_t OutboundReceiver::pop_batch(std::vector<OutboundMessage>& out, std::size_t max_count,
                                        std::size_t max_bytes) {
    if (!state_) return 0;
    std::size_t taken = 0, bytes = 0;
    std::lock_guard lock(state_->mutex);
    auto& queue = state_->messages;
    // At least one message is taken whenever any are waiting, even one larger than max_bytes.
    // After that, taking stops once the sum reaches max_bytes, so the last message may overshoot:
    // with max_bytes 100 and texts of 60, 60 and 60 bytes, two are taken (120). A max_count of 0
    // takes none. Messages are appended to out, which is not cleared.
    while (!queue.empty() && taken < max_count && (taken == 0 || bytes < max_bytes)) {
        const std::size_t size = text_size(queue.front());
        bytes += size;
        state_->bytes -= size;
        out.push_back(std::move(queue.front()));
        queue.pop_front();
        ++taken;
    }
    return taken;
}

std::size_t OutboundReceiver::bytes() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->bytes;
}

std::size_t OutboundReceiver::size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->messages.size();
}

void OutboundReceiver::set_waker(std::function<void()> waker) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // A new waker fires only on the next push into an empty queue; messages already waiting do not
    // trigger it. An empty function removes the waker.
    if (waker) state_->waker = std::make_shared<const std::function<void()>>(std::move(waker));
    else state_->waker.reset();
}

void OutboundReceiver::close() {
    if (!state_) return;
    std::deque<OutboundMessage> discarded;
    std::shared_ptr<const std::function<void()>> waker;
    {
        std::lock_guard lock(state_->mutex);
        // From here on every push returns closed, and the queue stays empty.
        state_->closed = true;
        discarded.swap(state_->messages);
        state_->bytes = 0;
        // Swapping into locals leaves the shared state empty with bytes at 0, while the old
        // contents are destroyed at return.
        waker.swap(state_->waker);
    }
    // Destroyed outside the lock: the waker may hold handles into the connection task.
}

RunningSockets::Place& RunningSockets::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        // The place leaves its own registration before taking the other's id and owner; the
        // moved-from place has no owner, so its leave does nothing.
        leave();
        owner_ = std::move(other.owner_);
        id_ = other.id_;
    }
    return *this;
}

void RunningSockets::Place::leave() {
    if (!owner_) return;
    std::function<void()> wake;  // destroyed outside the lock: it may hold the task's handles
    {
        // A wake already copied out by a concurrent stop may still run after this returns.
        std::lock_guard lock(owner_->mutex_);
        auto found = owner_->wakers_.find(id_);
        if (found != owner_->wakers_.end()) {
            wake = std::move(found->second);
            owner_->wakers_.erase(found);
        }
    }
    owner_.reset();
}

RunningSockets::Place RunningSockets::enter(std::function<void()> wake) {
    Place place;
    bool stopping = false;
    {
        std::lock_guard lock(mutex_);
        // Each enter takes the next value of next_id_.
        place.id_ = next_id_++;
        // The map keeps a copy, and the local wake stays for the call below.
        wakers_.emplace(place.id_, wake);
        stopping = stopping_;
    }
    // shared_from_this needs this registry to be owned by a shared_ptr.
    place.owner_ = shared_from_this();
    // A socket that enters after stop is woken at once, outside the lock, so none is missed.
    if (stopping) wake();
    return place;
}

void RunningSockets::stop() {
    std::vector<std::function<void()>> wakers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wakers.reserve(wakers_.size());
        // Wakers are copied while the lock is held and called after it is released, so a wake may
        // call enter or leave without the registry locked.
        for (const auto& [id, wake] : wakers_) wakers.push_back(wake);
    }
    for (const auto& wake : wakers) wake();
}

std::size_t RunningSockets::count() const {
    std::lock_guard lock(mutex_);
    // The number of places that have entered and not yet left.
    return wakers_.size();
}

PushOutcome send_to_connection(const OutboundSender& outbound, std::atomic<bool>& closed, OutboundMessage message) {
    PushOutcome outcome = outbound.push(std::move(message));
    // Both full and closed mark the connection closed, and nothing here clears the flag.
    if (outcome != PushOutcome::pushed) closed.store(true);
    return outcome;
}

PushOutcome send_to_connection(const ConnectionEntry& entry, OutboundMessage message) {
    // An entry without a closed flag only pushes.
    if (!entry.closed) return entry.outbound.push(std::move(message));
    return send_to_connection(entry.outbound, *entry.closed, std::move(message));
}

PushOutcome send_all_to_connection(const ConnectionEntry& entry, std::span<OutboundMessage> messages) {
    PushOutcome outcome = entry.outbound.push_all(messages);
    if (outcome != PushOutcome::pushed && entry.closed) entry.closed->store(true);
    return outcome;
}

PushOutcome send_to_connection(const OutboundSender& outbound, std::atomic<bool>& closed, const Json& message) {
    return send_to_connection(outbound, closed, OutboundMessage{share_text(message)});
}

PushOutcome send_to_connection(const ConnectionEntry& entry, const Json& message) {
    return send_to_connection(entry, OutboundMessage{share_text(message)});
}

void push_to_connection(const LiveConnections& live, const ConnectionId& id, const Json& message) {
    auto found = live.find(id);
    // An id that is not in live is ignored.
    if (found != live.end()) send_to_connection(found->second, message);
}

void push_to_connection(const LiveConnections& live, const ConnectionId& id, OutboundMessage message) {
    auto found = live.find(id);
    if (found != live.end()) send_to_connection(found->second, std::move(message));
}

// The member is the string field "id" of the connection's identity.
std::string_view connection_member_id(const ConnectionEntry& entry) { return str_field(entry.identity, "id"); }

std::vector<ConnectionId> connections_of_member(const LiveConnections& live, std::string_view member_id) {
    std::vector<ConnectionId> ids;
    for (const auto& [id, entry] : live) {
        // Scans every live connection; the ids come out in the map's iteration order.
        if (connection_member_id(entry) == member_id) ids.push_back(id);
    }
    return ids;
}

}  // namespace bm
