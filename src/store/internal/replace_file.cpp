#include "store/internal/replace_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "common/files.hpp"
#include "common/random.hpp"
#include "store/save_journal.hpp"
#include "store/save_writer.hpp"

namespace bm {

namespace {

Failure os_failure(int err) { return Failure(os_error_text(err)); }

// A temporary file on its way to becoming the store file. On every way out but its rename (a failure, a throw)
// it is closed and removed and the writer's kept text goes back to what the store file holds.
class TemporaryFile {
public:
    TemporaryFile(std::filesystem::path path, SaveWriter& writer) : path_(std::move(path)), writer_(writer) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (renamed_) return;
        if (created_) (void)::unlink(path_.c_str());  // its failure changes nothing for the caller
        writer_.rollback();
    }

    // Created exclusively; the file holds the community's secrets, so only its owner may read it, whatever the
    // umask.
    Status create() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) return os_failure(errno);
        created_ = true;
        return success();
    }
    int fd() const { return fd_; }
    // Flushed to the device and closed.
    Status sync_and_close() {
        if (::fsync(fd_) != 0) return os_failure(errno);
        const int closed = ::close(std::exchange(fd_, -1));
        if (closed != 0) return os_failure(errno);
        return success();
    }
    // True once the file is the store file; nothing past that point fails.
    bool rename_over(const std::filesystem::path& target, int& err) noexcept {
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            err = errno;
            return false;
        }
        renamed_ = true;
        writer_.commit();
        return true;
    }

private:
    std::filesystem::path path_;
    SaveWriter& writer_;
    int fd_ = -1;
    bool created_ = false;
    bool renamed_ = false;
};

}  // namespace

Status replace_store_file(const PreparedSave::Target& target, const std::function<Status(SaveWriter&, int fd)>& write,
                          bool& renamed) {
    std::filesystem::path temp = *target.path;
    temp.replace_extension(new_uuid_v4() + ".tmp");
    TemporaryFile file(std::move(temp), *target.writer);
    if (Status created = file.create(); !created) return created;
    if (Status written = write(*target.writer, file.fd()); !written) return written;
    if (Status synced = file.sync_and_close(); !synced) return synced;
    if (*target.before_rename)
        if (Status held = (*target.before_rename)(); !held) return held;
    int err = 0;
    renamed = file.rename_over(*target.path, err);
    if (!renamed) return os_failure(err);
    // A rename is durable only once the folder entry is on the device too; the file holds the batch either way, and
    // the journal's sync tells its failures without throwing.
    target.journal->sync_folder(*target.clock, *target.path);
    if (*target.after_rename) (*target.after_rename)();
    return success();
}

}  // namespace bm
