#pragma once
// What standard error (the service's journal) is told of the store's saves, so that an operator learns of a full
// or failing disk before members do. Two things can fail: the save itself, which refuses the batch's changes, and
// the sync of the store's folder after the rename, which leaves the batch saved but perhaps not through a power
// loss. Each is told alike: one line when it starts failing, one a minute while it keeps failing, one when it works
// again. Only the holder of the save order's turn calls it.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/failure.hpp"

namespace bm {

class SaveJournal {
public:
    using WriteLine = std::function<void(std::string_view line)>;    // one whole line, with its newline
    using SyncFolder = std::function<int(const std::filesystem::path& folder)>;  // 0 or the errno

    // Without arguments it writes to standard error and syncs the real folder; tests hand their own.
    explicit SaveJournal(WriteLine write_line = {}, SyncFolder sync_folder = {});

    // A save's outcome: `written`, and how many changes it carried (refused, when it failed).
    void saved(const Clock& clock, const std::filesystem::path& store, const Status& written,
               std::size_t changes) noexcept;
    // Makes the store's rename durable by syncing its folder. File systems that cannot sync a folder say so with
    // EINVAL or ENOTSUP and are left alone; any other error is told.
    void sync_folder(const Clock& clock, const std::filesystem::path& store) noexcept;

private:
    // One kind of failure: failing since when, its last line and what it counted since.
    struct Track {
        bool failing = false;
        std::string since;  // the time of the first line
        std::string last;   // the time of the last line
        std::chrono::steady_clock::time_point last_at{};
        std::size_t count_since_last = 0;
        std::size_t count_total = 0;
    };
    struct Texts;
    void note(Track& track, const Texts& texts, const Clock& clock, const std::filesystem::path& store,
              const std::string* error, std::size_t count);

    WriteLine write_line_;
    SyncFolder sync_folder_;
    Track saves_;
    Track folder_;
};

}  // namespace bm
