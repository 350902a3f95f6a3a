#include "domain/event_log.hpp"

#include <limits>
#include <new>

#include "common/memory.hpp"

namespace bm {

namespace {

// A text this large, once moved to a larger buffer, leaves its old one with the allocator, which keeps it resident
// (tens of megabytes at tens of thousands of events, freed by the first message after a start): it goes back to
// the system at once. The log grows by doubling, so that happens only a few times in its life.
constexpr std::size_t kGiveBackMoved = std::size_t{1} << 20;

void give_back_if_moved(std::size_t capacity_before, const std::string& text) {
    if (text.capacity() != capacity_before && capacity_before >= kGiveBackMoved) return_free_memory();
}

}  // namespace

EventLog EventLog::from_array(const Json& events) {
    EventLog log;
    if (!events.is_array()) return log;
    log.ends_.reserve(events.size());
    for (const Json& event : events) log.append(event);
    return log;
}

std::string_view EventLog::text_at(std::size_t position) const {
    const std::size_t begin = position == 0 ? 0 : ends_[position - 1] + 1;  // past the ","
    return std::string_view(text_).substr(begin, ends_[position] - begin);
}

Json EventLog::entry_at(std::size_t position) const {
    // The text was written from a value the store held, so it reads back; the depth is the writer's own. A read
    // that fails all the same met a refused allocation, which goes on to the caller: an index that skipped the entry
    // would describe another log.
    Result<Json> entry = parse_json(text_at(position), std::numeric_limits<std::size_t>::max());
    if (!entry) throw std::bad_alloc();
    return std::move(*entry);
}

EventLog EventLog::copy_with_room() const {
    EventLog copy;
    copy.text_.reserve(text_.size() + text_.size() / 8);
    copy.text_ = text_;
    copy.ends_ = ends_;
    return copy;
}

void EventLog::append(const Json& event) {
    const std::size_t before = text_.size();
    const std::size_t capacity = text_.capacity();
    try {
        // Not dump_compact, which answers "null" when an allocation is refused: an entry is its event or nothing.
        const std::string text = event.dump(-1, ' ', false, Json::error_handler_t::replace);
        if (!ends_.empty()) text_.push_back(',');
        text_ += text;
        ends_.push_back(text_.size());
    } catch (...) {
        text_.resize(before);  // a separator left alone would break the store file's array
        throw;
    }
    give_back_if_moved(capacity, text_);
}

void EventLog::truncate(std::size_t count) {
    if (count > ends_.size()) return;
    text_.resize(count == 0 ? 0 : ends_[count - 1]);
    ends_.resize(count);
}

EventLog EventLog::split_off(std::size_t count) {
    EventLog tail;
    if (count >= ends_.size()) return tail;
    const std::size_t begin = count == 0 ? 0 : ends_[count - 1] + 1;  // past the ","
    tail.text_ = text_.substr(begin);
    tail.ends_.reserve(ends_.size() - count);
    for (std::size_t p = count; p < ends_.size(); ++p) tail.ends_.push_back(ends_[p] - begin);
    truncate(count);
    return tail;
}

void EventLog::append_all(const EventLog& other) {
    if (other.empty()) return;
    ends_.reserve(ends_.size() + other.ends_.size());
    const std::size_t before = text_.size();
    const std::size_t capacity = text_.capacity();
    try {
        if (!ends_.empty()) text_.push_back(',');
        text_ += other.text_;
    } catch (...) {
        text_.resize(before);
        throw;
    }
    give_back_if_moved(capacity, text_);
    const std::size_t offset = text_.size() - other.text_.size();
    for (std::size_t end : other.ends_) ends_.push_back(end + offset);  // reserved: cannot throw
}

std::size_t EventLog::remove_room(std::string_view room_id) {
    EventLog kept;
    kept.ends_.reserve(ends_.size());
    for (std::size_t p = 0; p < size(); ++p) {
        const std::string_view text = text_at(p);
        if (str_field(entry_at(p), "roomId") == room_id) continue;
        if (!kept.ends_.empty()) kept.text_.push_back(',');
        kept.text_ += text;
        kept.ends_.push_back(kept.text_.size());
    }
    const std::size_t removed = size() - kept.size();
    if (removed != 0) *this = std::move(kept);
    return removed;
}

Json EventLog::to_array() const {
    Json events = Json::array();
    events.get_ref<Json::array_t&>().reserve(size());
    for (std::size_t p = 0; p < size(); ++p) events.push_back(entry_at(p));
    return events;
}

}  // namespace bm
