/*
 * Streams a document into an open file through the store sealer, so the whole plaintext is never
 * built at once. Plaintext collects in a reused scratch buffer and goes to the sealer in about
 * megabyte batches. For the history collections, each key keeps the serialised text of its entries
 * across saves; the leading entries whose stored values still match by address and size are
 * reused, and only the rest are serialised again. After write_any, commit moves each collection's
 * base to its full length, or rollback cuts it back to the base. FileSink writes the ciphertext
 * and finally puts the tag into the header.
 */
#include "store/save_writer.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "common/files.hpp"
#include "domain/event_log.hpp"
#include "store/compact_json.hpp"
#include "store/store_file.hpp"

namespace bm {

namespace {

// Plaintext waits in the scratch buffer until there is this much of it.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// The stored value behind an entry (its object, array or text); null for values held inline.
const void* identity_of(const Json& entry) {
    // The address of the stored object, array or string, so two entries match only when they are
    // the same stored value. Numbers, booleans and null give nullptr, and refresh's match loop
    // stops at a nullptr id, so such entries are always serialised again.
    switch (entry.type()) {
        case Json::value_t::object: return &entry.get_ref<const Json::object_t&>();
        case Json::value_t::array: return &entry.get_ref<const Json::array_t&>();
        case Json::value_t::string: return &entry.get_ref<const Json::string_t&>();
        default: return nullptr;
    }
}

// A cheap second check beside the address: a string's length, or an object's or array's element
// count, so a value edited in place at the same address is still caught.
std::size_t size_of(const Json& entry) {
    return entry.is_string() ? entry.get_ref<const Json::string_t&>().size() : entry.size();
}

// The sealed store on its way to the file. Every few megabytes the device is asked to start writing what is
// there, so the final flush waits only for the tail; only a hint, the flush makes the file durable either way.
class FileSink {
public:
    explicit FileSink(int fd) : fd_(fd) {}

    Status operator()(std::span<const std::uint8_t> bytes) {
        // Any nonzero code from write_whole becomes a failure with the operating system's text;
        // written_ only counts bytes that went out.
        if (int err = write_whole(fd_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
            return Failure(os_error_text(err));
        written_ += bytes.size();
#ifdef SYNC_FILE_RANGE_WRITE
        // With the 8 MiB step, after 9 MiB written and started_ at 0, the range [0, 9 MiB) is
        // handed to the device and started_ becomes 9 MiB. The call's result is ignored because
        // the final flush makes the file durable anyway.
        if (written_ - started_ >= kWritebackStep) {
            (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                                    SYNC_FILE_RANGE_WRITE);
            started_ = written_;
        }
#endif
        return success();
    }

    // The tag goes into the header once the whole text is sealed.
    Status put_tag(std::span<const std::uint8_t> tag) {
        // Offset 16, after the 4 magic bytes and the 12 nonce bytes: the tag field that begin
        // wrote as zeros. pwrite leaves the descriptor's offset where the sequential writes put
        // it.
        const auto offset = static_cast<off_t>(4 + kStoreNonceBytes);
        for (;;) {
            ssize_t n = ::pwrite(fd_, tag.data(), tag.size(), offset);
            // An interrupted call is retried. A short write is reported as EIO, because a partial
            // tag would make the file fail authentication.
            if (n == static_cast<ssize_t>(tag.size())) return success();
            if (n < 0 && errno == EINTR) continue;
            return Failure(os_error_text(n < 0 ? errno : EIO));
        }
    }

private:
    static constexpr std::size_t kWritebackStep = std::size_t{8} << 20;
    int fd_;
    std::size_t written_ = 0;
    std::size_t started_ = 0;  // of which the device was asked to write
};

}  // namespace

bool is_history_key(std::string_view key) { return key == "events" || key == "audit"; }

SaveWriter::~SaveWriter() {
    // forget clears every kept text through truncate, which wipes it before it is released.
    forget();
    OPENSSL_cleanse(scratch_.data(), scratch_.size());
}

// Keeps only the first count entries, whose text ends at ends[count - 1]. For example, with ends
// {10, 21, 30}, truncate(2) wipes bytes 21..29 (the third entry and its leading comma) and resizes
// the text to 21. A count of zero empties everything; a count at or beyond the entry count changes
// nothing.
void SaveWriter::Kept::truncate(std::size_t count) {
    if (count >= ids.size()) return;
    const std::size_t end = count == 0 ? 0 : ends[count - 1];
    OPENSSL_cleanse(text.data() + end, text.size() - end);
    text.resize(end);
    ids.resize(count);
    sizes.resize(count);
    ends.resize(count);
}

// Only called for keys that passed is_history_key, so the list holds at most two entries and a
// linear search is enough. The reference returned stays valid only until the next push_back.
SaveWriter::Kept& SaveWriter::kept_for(std::string_view key) {
    for (Kept& kept : kept_)
        if (kept.key == key) return kept;
    kept_.push_back(Kept{std::string(key)});
    return kept_.back();
}

// Reuse requires the same array object. It then counts the leading entries that still have the
// same stored value and size, stopping at the first difference. For example, if 100 entries are
// kept and the array now holds 102 with the first 100 untouched, hits is 100 and only two entries
// are serialised. base becomes hits, so a rollback keeps only that verified prefix.
void SaveWriter::refresh(Kept& kept, const Json& array, const Json::array_t* appended) {
    const auto& entries = array.get_ref<const Json::array_t&>();
    std::size_t hits = 0;
    if (kept.array == &entries) {
        const std::size_t limit = std::min(entries.size(), kept.ids.size());
        while (hits < limit && kept.ids[hits] != nullptr && identity_of(entries[hits]) == kept.ids[hits] &&
               size_of(entries[hits]) == kept.sizes[hits])
            ++hits;
    }
    kept.truncate(hits);
    kept.base = hits;
    kept.used = true;
    kept.array = &entries;
    for (std::size_t i = hits; i < entries.size(); ++i) keep_entry(kept, entries[i]);
    // A batch's new entries join the collection when it is swapped in, as the same stored values: their text
    // stays valid then.
    if (appended != nullptr)
        for (const Json& entry : *appended) keep_entry(kept, entry);
}

// A comma goes before every entry except the first, so text is always the entries joined by ",";
// ends records where each entry's text stops, for truncate. Each call counts as one fresh entry.
void SaveWriter::keep_entry(Kept& kept, const Json& entry) {
    if (!kept.ids.empty()) kept.text.push_back(',');
    append_compact(kept.text, entry);
    kept.ids.push_back(identity_of(entry));
    kept.sizes.push_back(size_of(entry));
    kept.ends.push_back(kept.text.size());
    ++fresh_entries_;
}

Status SaveWriter::write(int fd, const Json& document, std::span<const std::uint8_t> storage_key,
                         const EventLog* events, const EventLog* appended) {
    // A non-object document is written whole with no reuse. An object is split into its members in
    // the object's own iteration order.
    if (!document.is_object()) return write_any(fd, &document, {}, storage_key, events, appended);
    std::vector<SavedMember> members;
    members.reserve(document.size());
    for (const auto& [key, value] : document.get_ref<const Json::object_t&>()) members.push_back({key, &value});
    return write_any(fd, nullptr, members, storage_key, events, appended);
}

Status SaveWriter::write(int fd, std::span<const SavedMember> members, std::span<const std::uint8_t> storage_key,
                         const EventLog* events, const EventLog* appended) {
    return write_any(fd, nullptr, members, storage_key, events, appended);
}

Status SaveWriter::write_any(int fd, const Json* document, std::span<const SavedMember> members,
                             std::span<const std::uint8_t> storage_key, const EventLog* events,
                             const EventLog* appended) {
    fresh_entries_ = 0;
    FileSink file(fd);
    // std::ref makes the Sink call this FileSink itself rather than a copy, so written_ and
    // started_ keep accumulating in `file`.
    const StoreSealer::Sink sink = std::ref(file);
    StoreSealer sealer(cipher_);
    // begin checks the key and writes the header with a zero tag; on failure nothing else has
    // touched kept_.
    if (Status st = sealer.begin(storage_key, sink); !st) return st;

    // Text kept for a collection this document no longer holds describes nothing any more.
    for (Kept& kept : kept_) kept.used = false;
    // The destructor runs on every exit, failures included. So a write that stops part way also
    // drops the kept text of history collections it had not reached yet.
    struct ForgetUnused {
        std::vector<Kept>& kept;
        ~ForgetUnused() {
            for (Kept& k : kept)
                if (!k.used) {
                    k.truncate(0);
                    k.base = 0;
                    k.array = nullptr;
                    // Text of a collection now held elsewhere (the events, once in their log) may be large.
                    std::string().swap(k.text);
                    std::vector<const void*>().swap(k.ids);
                    std::vector<std::size_t>().swap(k.sizes);
                    std::vector<std::size_t>().swap(k.ends);
                }
        }
    } forget_unused{kept_};

    std::string& buffer = scratch_;
    buffer.clear();
    // The buffer is wiped and emptied even when the sealer fails, so no plaintext lingers in
    // scratch_.
    auto flush = [&]() -> Status {
        Status st = sealer.add(buffer, sink);
        OPENSSL_cleanse(buffer.data(), buffer.size());
        buffer.clear();
        return st;
    };

    // A whole value is serialised at once and leaves through the single flush after the branch.
    if (document != nullptr) {
        append_compact(buffer, *document);
    } else {
        buffer.push_back('{');
        bool first = true;
        for (const SavedMember& member : members) {
            const Json& value = *member.value;
            if (!first) buffer.push_back(',');
            first = false;
            append_json_string(buffer, member.key);
            buffer.push_back(':');
            // The array's own value is not read. The log's joined text is sent as it is, then the
            // appended log's text, with a comma only when both hold entries. This Kept is never
            // refreshed, so ForgetUnused drops any text kept earlier for "events".
            if (events != nullptr && member.key == "events" && value.is_array()) {
                // The log keeps its own text: nothing to serialise or keep here.
                buffer.push_back('[');
                // The buffered "[" and everything before it must reach the sealer before the log
                // text, or the plaintext would be out of order.
                if (Status st = flush(); !st) return st;
                if (Status st = sealer.add(events->joined(), sink); !st) return st;
                if (appended != nullptr && !appended->empty()) {
                    if (!events->empty()) buffer.push_back(',');
                    if (Status st = flush(); !st) return st;
                    if (Status st = sealer.add(appended->joined(), sink); !st) return st;
                }
                buffer.push_back(']');
                continue;
            }
            if (!is_history_key(member.key) || !value.is_array()) {
                append_compact(buffer, value);
                // Small members batch up in the buffer and are only flushed once it reaches 1 MiB.
                if (buffer.size() >= kChunk)
                    if (Status st = flush(); !st) return st;
                continue;
            }
            Kept& kept = kept_for(member.key);
            refresh(kept, value, member.appended);
            buffer.push_back('[');
            // The kept text goes straight to the sealer without being copied into the scratch
            // buffer, so the "[" ahead of it is flushed first.
            if (Status st = flush(); !st) return st;
            if (Status st = sealer.add(kept.text, sink); !st) return st;
            buffer.push_back(']');
        }
        buffer.push_back('}');
    }
    // The closing bracket or brace, and any batched members, leave here before the tag is
    // computed.
    if (Status st = flush(); !st) return st;
    auto tag = sealer.finish();
    if (!tag) return std::move(tag).error();
    // The tag is known only after all ciphertext, so it is written back into the header last.
    return file.put_tag(*tag);
}

void SaveWriter::commit() {
    // Every entry the accepted save wrote now survives any later rollback.
    for (Kept& kept : kept_) kept.base = kept.ids.size();
}

void SaveWriter::rollback() {
    // Entries past base belong to the abandoned write; cutting back to base wipes their text.
    for (Kept& kept : kept_) kept.truncate(kept.base);
}

void SaveWriter::forget() {
    // Each text is wiped through truncate before the collections are dropped.
    for (Kept& kept : kept_) {
        kept.truncate(0);
        kept.base = 0;
        kept.array = nullptr;
    }
    kept_.clear();
}

}  // namespace bm
