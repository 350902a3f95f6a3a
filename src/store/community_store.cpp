#include "store/community_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "domain/dispatch.hpp"
#include "domain/normalize.hpp"
#include "store/store_file.hpp"

namespace bm {

namespace {

Failure os_failure(int err) { return Failure(os_error_text(err)); }

Status write_all(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return success();
}

// A rename is durable only once the folder entry is on the device too. Best effort: some file systems
// refuse to sync a folder, and the store file itself is already complete either way.
void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Seals `copy` into a new temporary file and moves it over the store file.
Status replace_store_file(const CommunityStore& store, const Json& copy) {
    std::filesystem::path temp = store.path;
    temp.replace_extension(new_uuid_v4() + ".tmp");

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return os_failure(errno);

    auto abandon = [&](Failure failure) -> Status {
        if (fd >= 0) ::close(fd);
        (void)::unlink(temp.c_str());  // its failure changes nothing for the caller
        return failure;
    };

    Result<Bytes> sealed = seal_store(copy, store.storage_key);
    if (!sealed) return abandon(std::move(sealed).error());
    if (Status written = write_all(fd, *sealed); !written) return abandon(std::move(written).error());
    if (::fsync(fd) != 0) return abandon(os_failure(errno));
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon(os_failure(errno));
    if (::rename(temp.c_str(), store.path.c_str()) != 0) return abandon(os_failure(errno));
    sync_folder(store.path.parent_path());
    return success();
}

Json field_or_null(const Json& value, std::string_view key) {
    const Json* field = find_field(value, key);
    return field == nullptr ? Json(nullptr) : *field;
}

// The profile as the member's new record, keeping the roles the old record held (null when it had none).
void replace_record(Json& record, const Json& profile) {
    Json role_ids = field_or_null(record, "roleIds");
    record = profile;
    record["roleIds"] = std::move(role_ids);
}

}  // namespace

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void LockFile::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Status persist_document(CommunityStore& store, const DocumentChange& change) {
    Json copy = store.document;
    try {
        if (Status changed = change(copy); !changed) return changed;
    } catch (const Json::exception&) {
        // A value of an unexpected kind met by a writer; the copy is dropped and nothing is written.
        return Failure("Invalid state");
    }
    if (Status replaced = replace_store_file(store, copy); !replaced) return replaced;
    store.document = std::move(copy);
    return success();
}

Result<std::optional<Json>> apply_command(CommunityStore& store, std::string_view actor, const Json& command) {
    const DispatchEnv env{*store.clock, *store.ids};
    std::optional<Json> result;
    Status saved = persist_document(store, [&](Json& copy) -> Status {
        Result<std::optional<Json>> dispatched = dispatch_command(copy, actor, command, env);
        if (!dispatched) return std::move(dispatched).error();
        result = std::move(*dispatched);
        return success();
    });
    if (!saved) return std::move(saved).error();
    return result;
}

Status apply_server_rename(CommunityStore& store, const Json& claims, const Json& body) {
    const std::string actor(str_field(claims, "sub"));
    Json command = Json::object();
    command["type"] = "updateServer";
    command["name"] = field_or_null(body, "name");
    const DispatchEnv env{*store.clock, *store.ids};
    return persist_document(store, [&](Json& copy) -> Status {
        Result<std::optional<Json>> dispatched = dispatch_command(copy, actor, command, env);
        if (!dispatched) return std::move(dispatched).error();
        return success();
    });
}

Status refresh_member_profile(CommunityStore& store, std::string_view member_id, const Json& profile) {
    return persist_document(store, [&](Json& copy) -> Status {
        Json* members = copy.is_object() && copy.contains("members") ? &copy["members"] : nullptr;
        if (members == nullptr || !members->is_array()) return Failure("Invalid members");
        for (Json& record : *members) {
            if (str_field(record, "id") == member_id) {
                replace_record(record, profile);
                break;
            }
        }
        return success();
    });
}

Status admit_member_profile(CommunityStore& store, const Json& profile) {
    return persist_document(store, [&](Json& copy) -> Status {
        Json* members = copy.is_object() && copy.contains("members") ? &copy["members"] : nullptr;
        if (members == nullptr || !members->is_array()) return Failure("Invalid members");
        const Json id = field_or_null(profile, "id");
        for (Json& record : *members) {
            if (json_equal(field_or_null(record, "id"), id)) {
                replace_record(record, profile);
                return success();
            }
        }
        Json record = profile;
        record["roleIds"] = Json::array();
        members->push_back(std::move(record));
        return success();
    });
}

Status normalize_document(CommunityStore& store) { return persist_document(store, normalize_document_shape); }

}  // namespace bm
