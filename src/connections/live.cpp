#include "connections/live.hpp"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "common/random.hpp"

namespace bm {

namespace detail {
struct OutboundQueueState {
    explicit OutboundQueueState(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    mutable std::mutex mutex;
    std::deque<Json> messages;
    bool closed = false;
    std::function<void()> waker;  // guarded by mutex; copied out before it is called
};
}  // namespace detail

ConnectionId new_connection_id() {
    ConnectionId id;
    Bytes raw = random_bytes(id.bytes.size());
    std::memcpy(id.bytes.data(), raw.data(), id.bytes.size());
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::string to_string(const ConnectionId& id) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[id.bytes[i] >> 4]);
        out.push_back(digits[id.bytes[i] & 0x0F]);
    }
    return out;
}

std::size_t ConnectionIdHash::operator()(const ConnectionId& id) const noexcept {
    // The bytes are random already; fold them.
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

OutboundQueuePair make_outbound_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::OutboundQueueState>(capacity);
    return OutboundQueuePair{OutboundSender(state), OutboundReceiver(state)};
}

PushOutcome OutboundSender::push(Json message) const {
    if (!state_) return PushOutcome::closed;
    std::function<void()> wake;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return PushOutcome::closed;
        if (state_->messages.size() >= state_->capacity) return PushOutcome::full;
        state_->messages.push_back(std::move(message));
        wake = state_->waker;
    }
    if (wake) wake();
    return PushOutcome::pushed;
}

bool OutboundSender::is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

OutboundReceiver::~OutboundReceiver() { close(); }

std::optional<Json> OutboundReceiver::try_pop() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->messages.empty()) return std::nullopt;
    Json message = std::move(state_->messages.front());
    state_->messages.pop_front();
    return message;
}

std::size_t OutboundReceiver::size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->messages.size();
}

void OutboundReceiver::set_waker(std::function<void()> waker) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waker = std::move(waker);
}

void OutboundReceiver::close() {
    if (!state_) return;
    std::deque<Json> discarded;
    std::function<void()> waker;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        discarded.swap(state_->messages);
        waker.swap(state_->waker);
    }
    // Destroyed outside the lock: the waker may hold handles into the connection task.
}

PushOutcome send_to_connection(const OutboundSender& outbound, std::atomic<bool>& closed, Json message) {
    PushOutcome outcome = outbound.push(std::move(message));
    if (outcome != PushOutcome::pushed) closed.store(true);
    return outcome;
}

PushOutcome send_to_connection(const ConnectionEntry& entry, Json message) {
    if (!entry.closed) return entry.outbound.push(std::move(message));
    return send_to_connection(entry.outbound, *entry.closed, std::move(message));
}

void push_to_connection(const LiveConnections& live, const ConnectionId& id, Json message) {
    auto found = live.find(id);
    if (found != live.end()) send_to_connection(found->second, std::move(message));
}

std::string_view connection_member_id(const ConnectionEntry& entry) { return str_field(entry.identity, "id"); }

std::vector<ConnectionId> connections_of_member(const LiveConnections& live, std::string_view member_id) {
    std::vector<ConnectionId> ids;
    for (const auto& [id, entry] : live) {
        if (connection_member_id(entry) == member_id) ids.push_back(id);
    }
    return ids;
}

}  // namespace bm
