/*
 * Keeps one Track per kind of failure, saves and folder syncs, and passes every outcome through
 * note, which turns the track's state into lines for the injected writer. A success while not
 * failing writes nothing. The first failure opens the track. Later failures add to its counts, and
 * a success writes the total and resets the track. Both entry points swallow every exception, so
 * telling never changes a save's outcome.
 */
#include "store/save_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace bm {

// The words of each kind's lines; the README's Troubleshooting table quotes them.
struct SaveJournal::Texts {
    std::string_view failing;  // the first line
    std::string_view still;    // the line a minute
    std::string_view again;    // the recovery
    std::string_view one;      // what is counted, one of it
    std::string_view many;     // and several
};

namespace {

constexpr auto kRepeatEvery = std::chrono::minutes(1);

void write_to_standard_error(std::string_view line) {
    // One call, so that lines from other threads do not interleave with it.
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

int sync_real_folder(const std::filesystem::path& folder) {
    // A store path with no folder part has an empty parent, so the current directory is synced.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // errno is taken before close, which could otherwise overwrite it.
    const int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

std::string failure_text(const Failure& failure) {
    std::string text = failure.message;
    for (const std::string& cause : failure.causes) text.append(": ").append(cause);
    return text;
}

// For example, 1 gives "1 change refused" and 3 gives "3 changes refused".
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

SaveJournal::SaveJournal(WriteLine write_line, SyncFolder sync_folder)
    : write_line_(write_line ? std::move(write_line) : WriteLine(write_to_standard_error)),
      sync_folder_(sync_folder ? std::move(sync_folder) : SyncFolder(sync_real_folder)) {}

void SaveJournal::saved(const Clock& clock, const std::filesystem::path& store, const Status& written,
                        std::size_t changes) noexcept {
    static constexpr Texts texts{"Store saves failing, changes refused", "Store saves still failing",
                                 "Store saves work again", "change refused", "changes refused"};
    try {
        if (written) {
            note(saves_, texts, clock, store, nullptr, 0);
        } else {
            const std::string error = failure_text(written.error());
            note(saves_, texts, clock, store, &error, changes);
        }
    } catch (...) {
        // Telling is best effort: a line that cannot be made changes nothing for the save.
    }
}

void SaveJournal::sync_folder(const Clock& clock, const std::filesystem::path& store) noexcept {
    static constexpr Texts texts{"Store folder sync failing, saves kept but may not survive a power loss",
                                 "Store folder sync still failing", "Store folder sync works again",
                                 "save not synced", "saves not synced"};
    try {
        const int err = sync_folder_(store.parent_path());
        // These return before note, so a folder failure already being told is neither ended nor
        // counted by them.
        if (err == EINVAL || err == ENOTSUP) return;
        if (err == 0) {
            note(folder_, texts, clock, store, nullptr, 0);
        } else {
            const std::string error = os_error_text(err);
            note(folder_, texts, clock, store, &error, 1);
        }
    } catch (...) {
    }
}

void SaveJournal::note(Track& track, const Texts& texts, const Clock& clock, const std::filesystem::path& store,
                       const std::string* error, std::size_t count) {
    if (!error && !track.failing) return;  // the common case: it works, as it did
    const std::string path = " (" + store.string() + ")\n";
    const auto at = clock.monotonic_now();
    if (!error) {
        write_line_(format_rfc3339(clock.wall_now()) + " " + std::string(texts.again) + ", " +
                    counted(track.count_total, texts.one, texts.many) + " since " + track.since + path);
        // The reset clears the times and both counts, so the next failure starts a fresh first
        // line.
        track = Track{};
        return;
    }
    // The total includes the first failure's count, but count_since_last does not, so a "still"
    // line counts only what came after the line before it.
    track.count_total += count;
    if (!track.failing) {
        const std::string now = format_rfc3339(clock.wall_now());
        write_line_(now + " " + std::string(texts.failing) + ": " + *error + path);
        track.failing = true;
        track.since = track.last = now;
        track.last_at = at;
        return;
    }
    track.count_since_last += count;
    // Pacing uses monotonic time, so wall-clock jumps cannot hasten or delay it. For example,
    // failures at 0 s, 20 s, 40 s and 70 s give a first line at 0 s and one "still" line at 70 s
    // that counts three.
    if (at - track.last_at < kRepeatEvery) return;
    const std::string now = format_rfc3339(clock.wall_now());
    write_line_(now + " " + std::string(texts.still) + ", " + counted(track.count_since_last, texts.one, texts.many) +
                " since " + track.last + ": " + *error + path);
    track.last = now;
    track.last_at = at;
    track.count_since_last = 0;
}

}  // namespace bm
