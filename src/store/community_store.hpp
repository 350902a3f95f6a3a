#pragma once
// The community store: the document in memory, its encrypted file, and the copy-on-write save through
// which every change passes. A change reaches the store file before it becomes visible in memory; a failed
// change leaves memory and disk as they were. Callers hold the state lock around every call but the write of a
// prepared save (`write_prepared`): the rules of that write are the save order's, below.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/encoding.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "domain/event_index.hpp"
#include "domain/event_log.hpp"
#include "runtime/runtime.hpp"
#include "store/save_journal.hpp"

namespace bm {

class SaveWriter;

// The save order: one save at a time, from its working copy to its swap into memory. Its rules:
//  1. Only the holder of a turn writes: the store file and its temporary files, the save writer's kept text,
//     and the event log and its index outside the state lock's swap. The turn is held from `prepare_save` to
//     `settle_save`; no other change of the store comes between them.
//  2. `prepare_save` and `settle_save` run under the state lock. `write_prepared` runs without it, off the I/O
//     threads, and reads only the prepared save and what its target names; the log it reads changes only at a
//     settle, which its own turn holder makes.
//  3. During a save readers see the document, the log and the index the last save left: what is durable.
//  4. A save that fails before its rename, by a failure or a throw, leaves the store file, memory and the writer's
//     kept text as they were and no temporary file behind.
//  5. After the rename nothing fails: the swap cannot fail, and when the log or its index cannot take the batch,
//     memory is read back from the store file; when even that fails the process ends with one line on standard
//     error, and the next start loads the file.
//  6. A synchronous save (start-up normalisation, tests) takes the turn without waiting, or fails.
class SaveOrder {
public:
    // Proof of holding the order. Only the order makes one; it releases the order when it goes.
    class Turn {
    public:
        Turn(Turn&&) noexcept = default;
        Turn& operator=(Turn&&) noexcept = default;
        bool holds(const SaveOrder* order) const { return order == order_ && guard_.owns_lock(); }
        void release() { guard_.release(); }

    private:
        friend class SaveOrder;
        Turn(const SaveOrder* order, AsyncMutex::Guard guard) : order_(order), guard_(std::move(guard)) {}
        const SaveOrder* order_;
        AsyncMutex::Guard guard_;
    };

    boost::asio::awaitable<Turn> take();
    std::optional<Turn> try_take();
    std::size_t waiting() const { return mutex_.waiting(); }

private:
    AsyncMutex mutex_;
};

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
    // The current community document. After start-up it changes only through a save: the save recognises
    // unchanged history entries by where they are stored. Its "events" is an empty list: the stored events are
    // the log's (see hold_document).
    Json document;
    LockFile lock_file;          // held for the store's whole life
    // Time and ids for the commands the store applies; replaceable in tests.
    const Clock* clock = &system_clock();
    IdSource* ids = &system_id_source();
    // What one save keeps for the next (buffers, the text of unchanged history); made by the first save.
    std::shared_ptr<SaveWriter> writer;
    // The stored events, held as their text apart from the document.
    EventLog event_log;
    // The index of the stored events, brought up to date by every save.
    EventIndex events_index;
    // Told of every document swapped in (after a save or a reload), under the state lock, for readers that
    // must not wait for that lock. May be empty.
    std::function<void(const Json& document)> published;
    // The order of its saves, shared with whoever commits to it.
    std::shared_ptr<SaveOrder> order = std::make_shared<SaveOrder>();
    // Runs once a save's temporary file is written and synced, before it replaces the store file; a failure
    // fails the save there. Lets a test hold a save in flight or fail it late.
    std::function<Status()> before_rename_ForTest;
    // Tells standard error when saves start failing, keep failing and work again.
    SaveJournal journal;
    // Runs in a settle after the rename, before the log takes the batch; a throw there stands for the log or its
    // index failing to take it.
    std::function<void()> settling_ForTest;
};

// Takes a document as the store file holds it (at start-up): its events move into the log, which the index
// then describes, and the document keeps an empty "events". The tree they were is freed and, being most of the
// process's memory, its pages are given back to the system at once.
void hold_document(CommunityStore& store, Json document);
// A copy of the document with its events in it, as the store file holds it (for checks and tests).
Json whole_document(const CommunityStore& store);

// What a change may do to the history: the document's "audit" and the events log, which grow with every
// message.
enum class HistoryUse {
    any,          // anything: the change works on a full copy of the document and of the log
    append_only,  // it only appends to them, never edits, removes or replaces a stored entry: the log is lent
                  // to the change instead of copied, and an undo cuts back what it appended
};

// A change applied to the working copy of the document; the stored events are `events`, the log the save will
// write. A failure refuses the change.
using StoreChange = std::function<Status(Json& copy, EventLog& events)>;
// A change of the document alone.
using DocumentChange = std::function<Status(Json& copy)>;

// The one save: the changes in order on one working copy, saved once (the group commit; a lone change is a
// batch of one). Before each change the journal notes what it needs to undo it: a refused change leaves the
// copy and the log as the changes before it left them and gets its own failure; the others go on. Then the copy
// is sealed into a new temporary file beside the store (created exclusively, mode 0600), flushed to the device,
// renamed over the store file, and only then swapped in. The outer failure (the save) fails them all and leaves
// memory, log and index included, and the store file as they were, the temporary file gone. When every change
// is refused nothing is written; otherwise every success rewrites the file, even when nothing changed. The
// events index is extended by what the changes appended, or rebuilt after a change that may do anything, which
// comes alone.
//
// The top-level keys of the document a change may alter (beyond appending to the history), when its caller
// knows them; none: any key. A refused change's undo then keeps and puts back only these.
using ChangeKeys = std::optional<std::vector<std::string>>;

// The save in three steps, so that the write may run without the state lock (see SaveOrder). `prepare_save`
// applies the changes to the batch's own working copy: the document, the log and the index readers see stay as
// they were, what the changes appended to the log and to the document's history collections waits in `appended`
// and `appended_history`. An appending batch's copy holds only the keys its changes may alter (as `keys` names
// them): the others stay the document's, unchanged. `write_prepared` seals and replaces the store file.
// `settle_save` swaps in a written batch, or drops one whose write failed. `keys`, when given, holds one entry per
// change.
struct PreparedSave {
    std::vector<Status> results;  // each change's own answer
    bool to_write = false;        // some change was accepted
    Json copy;                    // the document to save, or only the batch's own keys of it
    // The top-level keys the batch left to the document (its own values, the history collections with
    // `appended_history` after them); empty: `copy` is the whole document.
    std::vector<std::string> unchanged_keys;
    std::vector<std::pair<std::string, Json::array_t>> appended_history;  // new entries by collection
    EventLog appended;            // an appending batch's new log entries, after the log's
    std::optional<EventLog> whole_log;  // the whole new log of a change that may do anything
    // What the store lends the write, named by prepare_save.
    struct Target {
        const SaveOrder* order = nullptr;
        const std::filesystem::path* path = nullptr;
        std::span<const std::uint8_t> storage_key;
        std::shared_ptr<SaveWriter> writer;
        const EventLog* log = nullptr;  // the stored events, which an appending batch's file starts with
        const Json* document = nullptr;  // the saved document, which gives the keys a batch left unchanged
        const std::function<Status()>* before_rename = nullptr;
        SaveJournal* journal = nullptr;  // told of the write's outcome
        const Clock* clock = nullptr;
    } target;
};
Result<PreparedSave> prepare_save(CommunityStore& store, std::span<const StoreChange> changes, HistoryUse history,
                                  std::span<const ChangeKeys> keys = {});
// Never throws: whatever goes wrong fails the save.
Status write_prepared(const SaveOrder::Turn& turn, const PreparedSave& prepared);
// The changes' answers, or the failed write's failure for them all.
Result<std::vector<Status>> settle_save(CommunityStore& store, PreparedSave prepared, Status written);
// Ends the process with one line on standard error, for when the store file holds a save that memory could not
// take (rule 5 of SaveOrder): the next start loads the file.
[[noreturn]] void stop_for_reload();

// One change of the document alone that may do anything (start-up normalisation), as a batch of one.
Status persist_document(CommunityStore& store, const DocumentChange& change);

// Removes what a killed save left behind: files named like the store's temporary files in its folder. Only
// while holding the lock file. Best effort: a file that cannot be removed stays.
void remove_stale_temporary_files(const std::filesystem::path& store_path);

// Removes what a killed request left in the data folder, under the same rule (lock held, best effort, names of
// any other shape untouched): chunk files in "files" whose upload no record of `document` names, and the image
// store's temporary files ".{content name}.{uuid}.tmp" in "branding" and "expressions". Also makes "files"
// owner-only.
void remove_data_leftovers(const std::filesystem::path& data_dir, const Json& document);

// Start-up normalisation (shape check, role repairs, @everyone) saved through persist_document; the save
// always runs, so a new community's first store file is written here.
Status normalize_document(CommunityStore& store);

}  // namespace bm
