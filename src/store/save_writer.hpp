#pragma once
// Writes a store file while the document is being serialised: the text goes through AES-GCM in large
// chunks straight to the file, and the tag is put in its place at the end, so neither the whole plaintext nor
// the whole ciphertext is ever built. The bytes are those of seal_store.
//
// Between saves it keeps the serialised text of the history collections ("events" and "audit"): an entry
// the document still holds (the same stored value, found at the same place, not merely an equal one) is not
// serialised again. That rests on the store's rule that the document changes only through its save, and that
// a change edits stored history entries only on a full copy (whose entries are new values): a change that
// is lent the history only appends to it.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"

namespace bm {

class EventLog;

// "events" and "audit": the collections that grow with every message and change.
bool is_history_key(std::string_view key);

// One top-level member of a document written member by member: its value and, for a history collection, the
// entries that follow the value's own (a batch's new ones, which the document does not hold yet).
struct SavedMember {
    std::string_view key;
    const Json* value = nullptr;
    const Json::array_t* appended = nullptr;
};

class SaveWriter {
public:
    SaveWriter() = default;
    SaveWriter(const SaveWriter&) = delete;
    SaveWriter& operator=(const SaveWriter&) = delete;
    ~SaveWriter();

    // Seals `document` into `fd`, an empty file open for writing. With `events`, the document's `events` is a
    // stand-in and the log's kept text is written in its place, as it is, followed by `appended`'s when given. Fails with "Storage key must be 32 bytes",
    // "Store encryption failed" or the operating system's error. The kept text then describes `document`
    // until commit() or rollback() is called.
    Status write(int fd, const Json& document, std::span<const std::uint8_t> storage_key,
                 const EventLog* events = nullptr, const EventLog* appended = nullptr);
    // The same for an object given as its members, in key order.
    Status write(int fd, std::span<const SavedMember> members, std::span<const std::uint8_t> storage_key,
                 const EventLog* events = nullptr, const EventLog* appended = nullptr);
    // The written file became the store: keep the text of what it holds.
    void commit();
    // The written file was abandoned: the kept text goes back to what the last committed save held.
    void rollback();
    // Drops everything kept (and gives its memory back), for when the document was replaced by other means.
    void forget();
    // How many history entries the last write serialised instead of reusing their kept text.
    std::size_t fresh_entries_ForTest() const { return fresh_entries_; }

private:
    struct Kept {
        std::string key;                // "events" or "audit"
        const void* array = nullptr;    // the collection the text was made of
        std::string text;               // its entries' compact texts joined by ","
        std::vector<const void*> ids;   // each entry's stored value
        std::vector<std::size_t> sizes; // each entry's member count, a cheap check of the identity
        std::vector<std::size_t> ends;  // where each entry's text ends
        std::size_t base = 0;           // entries that stay valid whether the save in progress lands or not
        bool used = false;              // met by the save in progress
        void truncate(std::size_t count);
    };

    Kept& kept_for(std::string_view key);
    void refresh(Kept& kept, const Json& array, const Json::array_t* appended);
    void keep_entry(Kept& kept, const Json& entry);
    // Every write: `document` is an object given as its members, or any value given whole.
    Status write_any(int fd, const Json* document, std::span<const SavedMember> members,
                     std::span<const std::uint8_t> storage_key, const EventLog* events, const EventLog* appended);

    std::vector<Kept> kept_;
    std::string scratch_;  // plaintext on its way to the cipher, reused from save to save
    Bytes cipher_;
    std::size_t fresh_entries_ = 0;
};

}  // namespace bm
