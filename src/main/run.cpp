/*
 * Turns the parsed command line into exactly one subcommand call and an exit status. run_process
 * parses first; a CliExit has its text written to the stream it names and its status returned
 * without running anything. Otherwise run dispatches the CliCommand by its type through
 * std::visit, and a failed Status becomes an error report on standard error with status 1, while
 * success gives 0.
 */
#include "main/run.hpp"

#include <cstdio>
#include <type_traits>

#include "http/gateway.hpp"
#include "main/checks.hpp"
#include "server/serve.hpp"
#include "setup/setup.hpp"
#include "update/stage_update.hpp"

namespace bm {

namespace {

// Flushed at once so the text is out before the exit status is handed back.
void write_all(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

Status run(CliCommand command) {
    return std::visit(
        [](auto&& c) -> Status {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, CheckTls>) {
                return check_tls(c.cert, c.key);
            } else if constexpr (std::is_same_v<T, Serve>) {
                // The files only ever come as a pair.
                std::optional<TlsPair> tls;
                // If only one of the two files is set, serve is given no pair at all.
                if (c.tls_cert && c.tls_key) tls = TlsPair{*c.tls_cert, *c.tls_key};
                return serve(c.config, c.host, c.port, tls, api_gateway);
            } else if constexpr (std::is_same_v<T, CheckStore>) {
                return check_store(c.config);
            } else if constexpr (std::is_same_v<T, Setup>) {
                return run_setup(c.config, c.name, c.issuer);
            } else {
                // The remaining alternative is StageUpdate; a new CliCommand alternative would
                // land here and fail to compile until it gets a case of its own.
                return stage_update(c.manifest_url, c.key, c.target, c.minimum_sequence, c.destination, system_clock());
            }
        },
        std::move(command));
}

int run_process(std::span<const std::string> args, const EnvLookup& env) {
    auto parsed = parse_command_line(args, env);
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
        write_all(exit->stream == CliExit::Stream::out ? stdout : stderr, exit->text);
        return exit->status;
    }
    Status outcome = run(std::get<CliCommand>(std::move(parsed)));
    if (!outcome) {
        write_all(stderr, error_report(outcome.error()));
        return 1;
    }
    return 0;
}

}  // namespace bm
