#include "server/serve.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/files.hpp"
#include "domain/document.hpp"
#include "http/gateway.hpp"
#include "ice/settings.hpp"
#include "server/app_state.hpp"
#include "server/community_info.hpp"
#include "server/http_server.hpp"
#include "server/router.hpp"
#include "server/runtime.hpp"
#include "server/shutdown.hpp"
#include "server/socket_upgrade.hpp"
#include "server/start.hpp"
#include "server/tls_config.hpp"
#include "setup/config.hpp"
#include "store/community_store.hpp"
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

Json field_or_null(const Json& object, std::string_view key) {
    const Json* v = find_field(object, key);
    return v ? *v : Json(nullptr);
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
    community.document = std::move(document);
    community.lock_file = std::move(lock).value();

    if (!json_equal(field_or_null(community.document, "id"), field_or_null(cfg.config, "id")))
        return Failure("Store identity mismatch");

    if (auto st = normalize_document(community); !st) return std::move(st).error();

    return StartedCommunity{std::move(cfg.config), std::move(community)};
}

Status serve(const std::filesystem::path& config, const asio::ip::address& host, std::uint16_t port,
             const std::optional<TlsPair>& tls) {
    if (!is_loopback_host(host) && !tls)
        return Failure("A non-loopback listener requires TLS certificate and key files");
    if (port == 0) return Failure("Invalid port");
    install_tls_provider();

    auto community = open_community(config);
    if (!community) return std::move(community).error();

    // Relay settings: read once, after the store has been opened, normalised and saved.
    auto ice = load_ice_settings(community->config);
    if (!ice) return std::move(ice).error();

    AppState app = build_app_state(std::move(ice).value(), std::move(community->config), data_folder(config),
                                   std::move(community->store));
    auto shutting_down = app.shutting_down;

    HttpHandler router = make_router(Routes{
        [app](HttpRequest& r) { return community_info(clone_app_state(app), r); },
        [app](HttpRequest& r) { return socket_upgrade(clone_app_state(app), r); },
        [app](HttpRequest& r) { return api_gateway(clone_app_state(app), r); },
    });
    app = AppState{};  // the router holds the state from here on

    std::shared_ptr<const TlsConfig> tls_config;
    if (tls) {
        auto loaded = load_tls_config(tls->first, tls->second);
        if (!loaded) return std::move(loaded).error();
        tls_config = std::move(loaded).value();
    }

    auto fd = open_listener(host, port);
    if (!fd) return std::move(fd).error();

    // The runtime's threads are the one resource here the operating system can refuse; say so instead of ending
    // on an uncaught exception.
    std::optional<Runtime> runtime_slot;
    try {
        runtime_slot.emplace();
    } catch (const std::exception& e) {
        return Failure("Failed building the Runtime", {e.what()});
    }
    Runtime& runtime = *runtime_slot;
    HttpServer server(runtime.io(), std::move(router), tls_config);
    // Registered before the banner, so an interrupt right after it already stops the server gracefully.
    ShutdownSignal signal(runtime.executor());

    Status adopted = success();
    if (!tls) adopted = server.adopt(*fd, host);  // plain road: part of binding, before the banner
    if (!adopted) return adopted;

    const std::string banner = ready_banner(host, port, static_cast<bool>(tls)) + "\n";
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);

    if (tls) {
        if (auto st = server.adopt(*fd, host); !st) return st;
    }

    const std::optional<std::chrono::milliseconds> drain_limit =
        tls ? std::optional<std::chrono::milliseconds>(kTlsDrainLimit) : std::nullopt;
    asio::co_spawn(
        runtime.executor(),
        [&signal, &server, shutting_down, drain_limit]() -> asio::awaitable<void> {
            co_await signal.wait(shutting_down);
            server.request_stop(drain_limit);
        },
        asio::detached);
    asio::co_spawn(server.executor(), server.run(), [&runtime](std::exception_ptr) { runtime.stop(); });
    runtime.run();
    return success();
}

}  // namespace bm
