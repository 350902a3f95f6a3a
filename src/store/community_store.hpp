#pragma once
// The community store: the document in memory, its encrypted file, and the copy-on-write save through
// which every change passes. A change reaches the store file before it becomes visible in memory; a failed
// change leaves memory and disk as they were. Callers hold the state lock around every call.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/encoding.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "domain/command.hpp"
#include "domain/event_index.hpp"
#include "domain/event_log.hpp"

namespace bm {

class SaveWriter;

// Owns an open file descriptor, such as the locked lock file: closing it releases the lock.
class LockFile {
public:
    LockFile() = default;
    explicit LockFile(int fd) : fd_(fd) {}
    LockFile(LockFile&& other) noexcept : fd_(other.release()) {}
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile() { reset(); }

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

struct CommunityStore {
    std::filesystem::path path;  // the store file (store_path)
    Bytes storage_key;           // 32 bytes
    // The current community document. After start-up it changes only through persist_document: the save
    // recognises unchanged history entries by where they are stored.
    Json document;
    LockFile lock_file;          // held for the store's whole life
    // Time and ids for the commands the store applies; replaceable in tests.
    const Clock* clock = &system_clock();
    IdSource* ids = &system_id_source();
    // What one save keeps for the next (buffers, the text of unchanged history); made by the first save.
    std::shared_ptr<SaveWriter> writer;
    // The stored events, held as their text apart from the document, whose `events` is then an empty
    // stand-in (events_stand_in). A document assigned directly keeps its events until the next save takes
    // them into the log; until then readers find them in the document (see held_events).
    EventLog event_log;
    const void* events_stand_in = nullptr;
    // The index of the stored events, brought up to date where the document is swapped (see
    // persist_document). A document assigned directly is indexed by the next save.
    EventIndex events_index;
    // Told of every document swapped in (after a save or a reload), under the state lock, for readers that
    // must not wait for that lock. May be empty.
    std::function<void(const Json& document)> published;
};

// A change applied to a private copy of the document. A failure abandons the save. When the store holds its
// events in the log, a change that may do anything sees them in the copy's `events` (read out of the log for
// it); an appending change finds an empty `events` there, and what it appends is added to the log.
using DocumentChange = std::function<Status(Json& copy)>;
// A change that reads and changes the stored events through `events`: the log the save will write, or null
// when they are in the copy itself (a document not yet saved by the store).
using EventsChange = std::function<Status(Json& copy, EventLog* events)>;

// The stored events when the store holds them in its log; null when they are still in the document.
const EventLog* held_events(const CommunityStore& store);
// A copy of the document with its events in it, as the store file holds it (for checks and tests).
Json whole_document(const CommunityStore& store);

// What a change may do to the history collections, "events" and "audit", which grow with every message.
enum class HistoryUse {
    any,          // anything: the change works on a full copy of the document
    append_only,  // it only appends to them, never edits, removes or replaces a stored entry: they are lent
                  // to the change instead of copied, and a failure takes back what it appended
};

// Applies the change to a copy of the document, seals the copy into a new temporary file beside the store
// (created exclusively, mode 0600), flushes it to the device, renames it over the store file and only then
// swaps the copy in. On any failure the document and the store file are unchanged and the temporary file
// is gone. Every success rewrites the file, even when the change changed nothing. The events index follows
// the document: brought up to date before the change runs (so the change may read it), then after the swap
// extended by what an appending change added, or rebuilt after any other change or a reload.
Status persist_document(CommunityStore& store, const DocumentChange& change, HistoryUse history);
// The same for a change that may do anything.
Status persist_document(CommunityStore& store, const DocumentChange& change);
// The same for a change that works on the events log.
Status persist_events_change(CommunityStore& store, const EventsChange& change, HistoryUse history);

// Several changes that only append to the history, applied in order to one working copy and saved once (the
// group commit). A refused change leaves the copy as the changes before it left it and gets its own failure;
// the others go on. The outer failure (the save) fails them all and leaves memory, index included, as it was.
// When every change is refused nothing is written. The events index follows as for one appending change.
Result<std::vector<Status>> persist_batch(CommunityStore& store, std::span<const DocumentChange> changes);
// The same for changes that work on the events log; `history` any admits one change only.
Result<std::vector<Status>> persist_events_batch(CommunityStore& store, std::span<const EventsChange> changes,
                                                 HistoryUse history);

// Removes what a killed save left behind: files named like the store's temporary files in its folder. Only
// while holding the lock file. Best effort: a file that cannot be removed stays.
void remove_stale_temporary_files(const std::filesystem::path& store_path);

// Removes what a killed request left in the data folder, under the same rule (lock held, best effort, names of
// any other shape untouched): chunk files in "files" whose upload no record of `document` names, and the image
// store's temporary files ".{content name}.{uuid}.tmp" in "branding" and "expressions". Also makes "files"
// owner-only.
void remove_data_leftovers(const std::filesystem::path& data_dir, const Json& document);

// One command through the dispatcher and one save: the envelope event for "envelope", nothing otherwise. A
// command that only appends to the history lends it to the change instead of copying it.
Result<std::optional<Json>> apply_command(CommunityStore& store, std::string_view actor, const Command& command);
// A client's command object, typed by its "type".
Result<std::optional<Json>> apply_command(CommunityStore& store, std::string_view actor, const Json& command);

// Start-up normalisation (shape check, role repairs, @everyone) saved through persist_document; the save
// always runs, so a new community's first store file is written here.
Status normalize_document(CommunityStore& store);

}  // namespace bm
