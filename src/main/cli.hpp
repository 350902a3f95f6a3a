#pragma once
// The command line: five subcommands with long options, environment fallbacks for `serve`, and the help,
// version and usage-error texts operators (and their scripts) already know.
//
// Parsing is a pure function of the arguments and an environment lookup, so every text and exit status can be
// checked without starting a process.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

namespace bm {

inline constexpr std::string_view kCommandName = "brindlemoor-server";
inline constexpr std::string_view kVersion = "0.2.0-rc.3";

struct CheckTls {
    std::filesystem::path cert;
    std::filesystem::path key;

    bool operator==(const CheckTls&) const = default;
};

struct Serve {
    std::filesystem::path config;
    boost::asio::ip::address host;
    std::uint16_t port = 0;
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;

    bool operator==(const Serve&) const = default;
};

struct CheckStore {
    std::filesystem::path config;

    bool operator==(const CheckStore&) const = default;
};

struct Setup {
    std::filesystem::path config;
    std::string name;
    std::string issuer;

    bool operator==(const Setup&) const = default;
};

struct StageUpdate {
    std::string manifest_url;
    std::filesystem::path key;
    std::string target;
    std::uint64_t minimum_sequence = 0;
    std::filesystem::path destination;

    bool operator==(const StageUpdate&) const = default;
};

using CliCommand = std::variant<CheckTls, Serve, CheckStore, Setup, StageUpdate>;

// What the process does instead of running a subcommand: help, version or a usage error.
struct CliExit {
    enum class Stream { out, err };
    std::string text;  // written as it is; ends with a line break
    Stream stream = Stream::err;
    int status = 2;
};

using CliOutcome = std::variant<CliCommand, CliExit>;

// Looks an environment variable up: its raw value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// `args` are the process arguments as the system gave them, the program's own path first.
CliOutcome parse_command_line(std::span<const std::string> args, const EnvLookup& env);

// The lookup that reads the process environment.
std::optional<std::string> process_env(const char* name);

}  // namespace bm
