#include "server/serve.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connections/limits.hpp"
#include "domain/tokens.hpp"
#include "ice/settings.hpp"
#include "net/http_server.hpp"
#include "net/tls_config.hpp"
#include "runtime/runtime.hpp"
#include "server/app_state.hpp"
#include "server/commit.hpp"
#include "server/community_info.hpp"
#include "server/router.hpp"
#include "server/shutdown.hpp"
#include "server/socket_upgrade.hpp"
#include "server/start.hpp"
#include "setup/config.hpp"
#include "store/community_store.hpp"

namespace bm {

namespace asio = boost::asio;

Status serve(const std::filesystem::path& config, const asio::ip::address& host, std::uint16_t port,
             const std::optional<TlsPair>& tls, ApiRoute api) {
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
                                   std::move(community->store), unowned_clock(system_clock()));
    // A small socket allowance for the end-to-end tests: "BURST,RATE" in bytes.
    if (const char* text = std::getenv("BRINDLEMOOR_TEST_SOCKET_ALLOWANCE")) {
        if (const std::optional<ByteRate> rate = parse_byte_rate(text)) app.connection_limits->allowances.set_rate(*rate);
    }
    auto shutting_down = app.shutting_down;
    auto sockets = app.sockets;
    auto store_writer = app.commits->writer();

    HttpHandler router = make_router(Routes{
        [app](HttpRequest& r) { return community_info(clone_app_state(app), r); },
        [app](HttpRequest& r) { return socket_upgrade(clone_app_state(app), r); },
        [app, api = std::move(api)](HttpRequest& r) { return api(clone_app_state(app), r); },
    });
    // A body whose request carries a member's session token may draw on that member's share of the members'
    // reserve of the body budget. The token is verified here (signature and claims) and its subject looked up in
    // the published member ids, never behind the state lock; the route authenticates as before.
    HttpServer::MemberCheck member_of = [config = app.config, clock = app.clock,
                                         members = app.members](std::string_view authorization) {
        std::optional<std::string> member;
        const std::optional<std::string_view> token = bearer_credential(authorization);
        if (!token) return member;
        Result<SessionIdentity> identity = verify_session_token(*config, *token, *clock);
        if (!identity) return member;
        const std::string_view id = str_field(identity->profile, "id");
        if (members->contains(id)) member.emplace(id);
        return member;
    };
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
    // Joined before the I/O contexts go, so that a save in flight at the stop still lands its completion.
    runtime.keep(std::move(store_writer));
    HttpServer server(runtime.io(), std::move(router), tls_config, transport_limits(),
                      [&runtime]() -> asio::io_context& { return runtime.next_io(); }, std::move(member_of));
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
        [&signal, &server, shutting_down, sockets, drain_limit]() -> asio::awaitable<void> {
            co_await signal.wait(shutting_down, sockets);
            server.request_stop(drain_limit);
        },
        asio::detached);
    asio::co_spawn(server.executor(), server.run(), [&runtime](std::exception_ptr) { runtime.stop(); });
    runtime.run();
    return success();
}

}  // namespace bm
