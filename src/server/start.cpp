#include "server/start.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <system_error>

#include "common/files.hpp"
#include "domain/document.hpp"
#include "setup/config.hpp"
#include "store/store_file.hpp"

namespace bm {

namespace asio = boost::asio;

bool is_loopback_host(const asio::ip::address& host) {
    if (host.is_v4()) return host.to_v4().to_bytes()[0] == 127;
    return host.to_v6() == asio::ip::address_v6::loopback();
}

std::string ready_banner(const asio::ip::address& host, std::uint16_t port, bool tls) {
    return std::string("Brindlemoor native community ready at ") + (tls ? "https" : "http") + "://" +
           host.to_string() + ":" + std::to_string(port);
}

std::filesystem::path lock_path(const std::filesystem::path& store) {
    std::filesystem::path p = store;
    p.replace_extension("lock");
    return p;
}

Result<LockFile> lock_instance(const std::filesystem::path& path) {
    // Owner-only like the store and the configuration beside it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Failure(os_error_text(errno));
    LockFile file(fd);
    // flock locks belong to the open file, not the process, so a second serve in this very process is refused
    // too; the lock covers the whole file.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        file.reset();
        return Failure("Another process owns this instance", {os_error_text(err)});
    }
    return file;
}

namespace {

// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path) {
    std::string data;
    if (int err = read_whole_file(path, data)) {
        if (err == ENOENT) return std::optional<std::string>();
        return Failure(os_error_text(err));
    }
    return std::optional<std::string>(std::move(data));
}

}  // namespace

Result<StartedCommunity> open_community(const std::filesystem::path& config_path) {
    // Configuration and its storage key.
    auto loaded = read_config(config_path);
    if (!loaded) return std::move(loaded).error();
    LoadedConfig cfg = std::move(loaded).value();
    const std::filesystem::path store = store_path(config_path);
    Json first_document = initial_document(cfg.config);
    if (auto st = check_storage_key(cfg.storage_key); !st) return std::move(st).error();

    // The store folder: an empty folder part is the working folder and needs nothing.
    if (store.empty() || !store.has_filename()) return store_directory_missing();
    const std::filesystem::path folder = store.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return Failure(os_error_text(ec.value()));
    }

    auto lock = lock_instance(lock_path(store));
    if (!lock) return std::move(lock).error();
    // Only now that no other process can be saving: what a killed save left behind goes.
    remove_stale_temporary_files(store);

    auto bytes = read_optional_file(store);
    if (!bytes) return std::move(bytes).error();
    Json document;
    if (!bytes->has_value()) {
        document = std::move(first_document);
    } else {
        const std::string& data = **bytes;
        auto opened = open_store(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                                 cfg.storage_key);
        if (!opened) return std::move(opened).error();
        document = std::move(opened).value();
    }

    CommunityStore community;
    community.path = store;
    community.storage_key = cfg.storage_key;
    hold_document(community, std::move(document));
    community.lock_file = std::move(lock).value();

    if (!json_equal(field_or_null(community.document(), "id"), field_or_null(cfg.config, "id")))
        return Failure("Store identity mismatch");

    if (auto st = normalize_document(community); !st) return std::move(st).error();
    remove_data_leftovers(folder.empty() ? std::filesystem::path(".") : folder, community.document());

    return StartedCommunity{std::move(cfg.config), std::move(community)};
}

}  // namespace bm
