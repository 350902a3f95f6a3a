/*
 * Tests parse_command_line, which takes the argument list and an environment lookup and returns
 * either a chosen command or a CliExit. A CliExit carries exact text, an output stream and an exit
 * status. ParsesCommand compares the command value field by field, and EndsProcess compares help,
 * version and usage-error text byte for byte. Every parse goes through parse(), which prepends a
 * program path and answers lookups from a map, so no test reads the real environment.
 */
#include "main/cli.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace bm {
namespace {

using boost::asio::ip::make_address;
using Env = std::map<std::string, std::string>;

// The parser reads the first argument as the program, whose last path part names it in usage
// lines. The lookup answers nullopt for any name missing from the map.
CliOutcome parse(std::vector<std::string> args, const Env& env = {}) {
    args.insert(args.begin(), "/usr/local/bin/brindlemoor-server");
    return parse_command_line(args, [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// Builds error text in the parser's layout: the sentence, a usage line only when one is given,
// then the closing hint. Value errors carry no usage line; argument errors do.
std::string usage_error(const std::string& sentence, const std::string& usage = "") {
    std::string text = "error: " + sentence + "\n\n";
    if (!usage.empty()) text += "Usage: brindlemoor-server " + usage + "\n\n";
    return text + "For more information, try '--help'.\n";
}

// Only help carries a description; the other subcommands are listed bare.
const std::string kTopHelp =
    "Brindlemoor community server\n"
    "\n"
    "Usage: brindlemoor-server <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  check-tls\n"
    "  serve\n"
    "  check-store\n"
    "  setup\n"
    "  stage-update\n"
    "  help          Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// The empty text after each "env:" shows the variable unset. The help is filled in from the
// lookup, as the environment-values case shows.
const std::string kServeHelpNoEnv =
    "Usage: brindlemoor-server serve [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --config <CONFIG>      [env: BRINDLEMOOR_SERVER_CONFIG=] [default: server.json]\n"
    "      --host <HOST>          [env: BRINDLEMOOR_SERVER_HOST=] [default: 127.0.0.1]\n"
    "      --port <PORT>          [env: BRINDLEMOOR_SERVER_PORT=] [default: 8788]\n"
    "      --tls-cert <TLS_CERT>  [env: BRINDLEMOOR_TLS_CERT=]\n"
    "      --tls-key <TLS_KEY>    [env: BRINDLEMOOR_TLS_KEY=]\n"
    "  -h, --help                 Print help\n";

// Builds the expected Serve with both TLS paths empty unless given, so rows name only what they
// change.
Serve serve_with(std::string config, std::string host, std::uint16_t port,
                 std::optional<std::string> cert = std::nullopt, std::optional<std::string> key = std::nullopt) {
    Serve s{config, make_address(host), port, std::nullopt, std::nullopt};
    if (cert) s.tls_cert = *cert;
    if (key) s.tls_key = *key;
    return s;
}

struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    Env env;
    CliCommand expected;
};

class ParsesCommand : public testing::TestWithParam<CommandCase> {};

// A CliExit here means the parser ended the process where a command was expected, and its text is
// printed to show why.
TEST_P(ParsesCommand, FillsEveryField) {
    const auto& c = GetParam();
    auto outcome = parse(c.args, c.env);
    if (auto* exit = std::get_if<CliExit>(&outcome)) FAIL() << "parser ended the process:\n" << exit->text;
    EXPECT_EQ(std::get<CliCommand>(outcome), c.expected);
}

// 2^64 - 1, the largest --minimum-sequence accepted; one more is refused in the exit table.
const std::string kMaxU64 = "18446744073709551615";

// Precedence is command line, then environment, then default, and the TLS cert and key may come
// from different sources. Values are taken as written: "+0080" is 80, "--config=a=b.json" splits
// at the first "=", "-" is a value, and a mapped IPv4 host stays IPv6. Paths keep bytes that are
// not UTF-8. check-store ignores BRINDLEMOOR_SERVER_CONFIG. Port 0 and an empty setup name are
// accepted by the parser.
INSTANTIATE_TEST_SUITE_P(
    Cli, ParsesCommand,
    testing::Values(
        CommandCase{"ServeDefaults", {"serve"}, {}, serve_with("server.json", "127.0.0.1", 8788)},
        CommandCase{"ServeCommandLineBeatsEnvironment",
                    {"serve", "--port", "9100"},
                    {{"BRINDLEMOOR_SERVER_PORT", "9000"}},
                    serve_with("server.json", "127.0.0.1", 9100)},
        CommandCase{"ServeEnvironmentBeatsDefault",
                    {"serve"},
                    {{"BRINDLEMOOR_SERVER_PORT", "9000"},
                     {"BRINDLEMOOR_SERVER_HOST", "::1"},
                     {"BRINDLEMOOR_SERVER_CONFIG", "/etc/bm/server.json"}},
                    serve_with("/etc/bm/server.json", "::1", 9000)},
        CommandCase{"ServeIpv6Host", {"serve", "--host", "::1"}, {}, serve_with("server.json", "::1", 8788)},
        CommandCase{"ServeMappedIpv4StaysIpv6",
                    {"serve", "--host", "::ffff:127.0.0.1"},
                    {},
                    serve_with("server.json", "::ffff:127.0.0.1", 8788)},
        CommandCase{"ServeHighestPort", {"serve", "--port", "65535"}, {}, serve_with("server.json", "127.0.0.1", 65535)},
        CommandCase{"ServePortZeroPassesParser", {"serve", "--port=0"}, {}, serve_with("server.json", "127.0.0.1", 0)},
        CommandCase{"ServePortLeadingPlusAndZeros",
                    {"serve", "--port", "+0080"},
                    {},
                    serve_with("server.json", "127.0.0.1", 80)},
        CommandCase{"ServeJoinedValuesAnyOrder",
                    {"serve", "--tls-key=k.pem", "--host=0.0.0.0", "--tls-cert=c.pem", "--config=a=b.json"},
                    {},
                    serve_with("a=b.json", "0.0.0.0", 8788, "c.pem", "k.pem")},
        CommandCase{"ServeTlsPairFromEnvironment",
                    {"serve"},
                    {{"BRINDLEMOOR_TLS_CERT", "c.pem"}, {"BRINDLEMOOR_TLS_KEY", "k.pem"}},
                    serve_with("server.json", "127.0.0.1", 8788, "c.pem", "k.pem")},
        CommandCase{"ServeTlsPairMixedSources",
                    {"serve", "--tls-cert", "c.pem"},
                    {{"BRINDLEMOOR_TLS_KEY", "k.pem"}},
                    serve_with("server.json", "127.0.0.1", 8788, "c.pem", "k.pem")},
        CommandCase{"ServeDashIsAValue", {"serve", "--config", "-"}, {}, serve_with("-", "127.0.0.1", 8788)},
        CommandCase{"CheckTls", {"check-tls", "--key", "k.pem", "--cert", "c.pem"}, {}, CheckTls{"c.pem", "k.pem"}},
        CommandCase{"CheckStore",
                    {"check-store", "--config", "x/server.json"},
                    {{"BRINDLEMOOR_SERVER_CONFIG", "other.json"}},
                    CheckStore{"x/server.json"}},
        CommandCase{"SetupDefaultIssuer",
                    {"setup", "--config", "s.json", "--name", "Moor"},
                    {},
                    Setup{"s.json", "Moor", "https://brindlemoor.app"}},
        CommandCase{"SetupEmptyNamePassesParser",
                    {"setup", "--config", "s.json", "--name=", "--issuer", "http://127.0.0.1:8787"},
                    {},
                    Setup{"s.json", "", "http://127.0.0.1:8787"}},
        CommandCase{"SetupUnicodeName",
                    {"setup", "--config", "s.json", "--name", "Gr\xC3\xBCne Heide \xF0\x9F\x8C\xB2"},
                    {},
                    Setup{"s.json", "Gr\xC3\xBCne Heide \xF0\x9F\x8C\xB2", "https://brindlemoor.app"}},
        CommandCase{"StageUpdateLargestSequence",
                    {"stage-update", "--manifest-url", "https://x/m.json", "--key", "k.pub", "--target",
                     "x86_64-unknown-linux-gnu", "--minimum-sequence", kMaxU64, "--destination", "stage"},
                    {},
                    StageUpdate{"https://x/m.json", "k.pub", "x86_64-unknown-linux-gnu", UINT64_MAX, "stage"}},
        CommandCase{"PathsKeepNonUnicodeBytes",
                    {"check-tls", "--cert", "c\xFF.pem", "--key", "k.pem"},
                    {},
                    CheckTls{"c\xFF.pem", "k.pem"}}),
    [](const auto& info) { return std::string(info.param.name); });

// One case that must end the process: the exact text, the stream it goes to and the exit status.
struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string text;
    CliExit::Stream stream;
    int status;
};

class EndsProcess : public testing::TestWithParam<ExitCase> {};

TEST_P(EndsProcess, WithExactTextAndStatus) {
    const auto& c = GetParam();
    auto outcome = parse(c.args, c.env);
    auto* exit = std::get_if<CliExit>(&outcome);
    // ASSERT stops the test here because the checks below read through this pointer.
    ASSERT_NE(exit, nullptr) << "a subcommand was chosen";
    // Text, stream and status are each compared, so correct help sent to the wrong stream still
    // fails.
    EXPECT_EQ(exit->text, c.text);
    EXPECT_EQ(exit->stream, c.stream);
    EXPECT_EQ(exit->status, c.status);
}

constexpr auto out = CliExit::Stream::out;
constexpr auto err = CliExit::Stream::err;

// Option names as they appear quoted in value errors, shared by the port and sequence rows.
const std::string kPortOption = "'--port <PORT>'";
const std::string kSeqOption = "'--minimum-sequence <MINIMUM_SEQUENCE>'";
// The four required stage-update options with placeholder values; stage_with appends the sequence
// argument, so each row varies only that.
const std::vector<std::string> kStageArgs = {"stage-update", "--manifest-url", "u", "--key",         "k",
                                             "--target",     "t",              "--destination", "d"};

std::vector<std::string> stage_with(std::string sequence_arg) {
    auto args = kStageArgs;
    args.push_back(std::move(sequence_arg));
    return args;
}

// Help and version go to stdout with status 0. Every usage error goes to stderr with status 2, and
// so does the help shown when there are no arguments. Help wins over errors later on the line, and
// subcommand help shows values set in the environment. A host must be a literal address: names,
// brackets, zones and leading-zero octets are refused. An empty path counts as no value, even from
// the environment. "-1" reads as out of range for the port but as an invalid digit for the
// sequence. Invalid UTF-8 is refused in --name.
INSTANTIATE_TEST_SUITE_P(
    Cli, EndsProcess,
    testing::Values(
        // Help and version.
        ExitCase{"NoArgumentShowsHelpAsError", {}, {}, kTopHelp, err, 2},
        ExitCase{"LongHelp", {"--help"}, {}, kTopHelp, out, 0},
        ExitCase{"ShortHelp", {"-h"}, {}, kTopHelp, out, 0},
        ExitCase{"HelpSubcommand", {"help"}, {}, kTopHelp, out, 0},
        ExitCase{"Version", {"--version"}, {}, "brindlemoor-server 0.2.0-rc.3\n", out, 0},
        ExitCase{"ShortVersion", {"-V"}, {}, "brindlemoor-server 0.2.0-rc.3\n", out, 0},
        ExitCase{"ServeHelp", {"serve", "--help"}, {}, kServeHelpNoEnv, out, 0},
        ExitCase{"HelpOfServe", {"help", "serve"}, {}, kServeHelpNoEnv, out, 0},
        ExitCase{"HelpWinsOverLaterProblems", {"serve", "-h", "--port", "abc"}, {}, kServeHelpNoEnv, out, 0},
        ExitCase{"ServeHelpShowsEnvironmentValues",
                 {"serve", "-h"},
                 {{"BRINDLEMOOR_SERVER_PORT", "9000"}, {"BRINDLEMOOR_TLS_KEY", "/k.pem"}},
                 "Usage: brindlemoor-server serve [OPTIONS]\n"
                 "\n"
                 "Options:\n"
                 "      --config <CONFIG>      [env: BRINDLEMOOR_SERVER_CONFIG=] [default: server.json]\n"
                 "      --host <HOST>          [env: BRINDLEMOOR_SERVER_HOST=] [default: 127.0.0.1]\n"
                 "      --port <PORT>          [env: BRINDLEMOOR_SERVER_PORT=9000] [default: 8788]\n"
                 "      --tls-cert <TLS_CERT>  [env: BRINDLEMOOR_TLS_CERT=]\n"
                 "      --tls-key <TLS_KEY>    [env: BRINDLEMOOR_TLS_KEY=/k.pem]\n"
                 "  -h, --help                 Print help\n",
                 out, 0},
        ExitCase{"CheckTlsHelp",
                 {"check-tls", "--help"},
                 {},
                 "Usage: brindlemoor-server check-tls --cert <CERT> --key <KEY>\n"
                 "\n"
                 "Options:\n"
                 "      --cert <CERT>\n"
                 "      --key <KEY>\n"
                 "  -h, --help         Print help\n",
                 out, 0},
        ExitCase{"SetupHelp",
                 {"help", "setup"},
                 {},
                 "Usage: brindlemoor-server setup [OPTIONS] --config <CONFIG> --name <NAME>\n"
                 "\n"
                 "Options:\n"
                 "      --config <CONFIG>\n"
                 "      --name <NAME>\n"
                 "      --issuer <ISSUER>  [default: https://brindlemoor.app]\n"
                 "  -h, --help             Print help\n",
                 out, 0},
        ExitCase{"StageUpdateHelp",
                 {"stage-update", "-h"},
                 {},
                 "Usage: brindlemoor-server stage-update --manifest-url <MANIFEST_URL> --key <KEY> --target <TARGET> "
                 "--minimum-sequence <MINIMUM_SEQUENCE> --destination <DESTINATION>\n"
                 "\n"
                 "Options:\n"
                 "      --manifest-url <MANIFEST_URL>\n"
                 "      --key <KEY>\n"
                 "      --target <TARGET>\n"
                 "      --minimum-sequence <MINIMUM_SEQUENCE>\n"
                 "      --destination <DESTINATION>\n"
                 "  -h, --help                                 Print help\n",
                 out, 0},
        ExitCase{"HelpOfHelp",
                 {"help", "help"},
                 {},
                 "Print this message or the help of the given subcommand(s)\n"
                 "\n"
                 "Usage: brindlemoor-server help [COMMAND]...\n"
                 "\n"
                 "Arguments:\n"
                 "  [COMMAND]...  Print help for the subcommand(s)\n",
                 out, 0},
        // Usage errors at the top level.
        ExitCase{"UnknownSubcommand", {"launch"}, {}, usage_error("unrecognized subcommand 'launch'", "<COMMAND>"), err, 2},
        ExitCase{"HelpOfUnknownSubcommand",
                 {"help", "launch"},
                 {},
                 usage_error("unrecognized subcommand 'launch'", "<COMMAND>"),
                 err, 2},
        ExitCase{"UnknownTopLevelOption",
                 {"--port", "1"},
                 {},
                 usage_error("unexpected argument '--port' found", "<COMMAND>"),
                 err, 2},
        ExitCase{"OnlyDoubleDash",
                 {"--"},
                 {},
                 usage_error("a subcommand is required but one was not provided", "<COMMAND>"),
                 err, 2},
        // Usage errors inside a subcommand.
        ExitCase{"VersionAfterSubcommand",
                 {"serve", "-V"},
                 {},
                 usage_error("unexpected argument '-V' found", "serve [OPTIONS]"),
                 err, 2},
        ExitCase{"AbbreviatedLongName",
                 {"serve", "--conf", "x.json"},
                 {},
                 usage_error("unexpected argument '--conf' found", "serve [OPTIONS]"),
                 err, 2},
        ExitCase{"OptionOfAnotherSubcommand",
                 {"check-store", "--config", "c.json", "--name", "x"},
                 {},
                 usage_error("unexpected argument '--name' found", "check-store --config <CONFIG>"),
                 err, 2},
        ExitCase{"StrayPositional",
                 {"serve", "extra"},
                 {},
                 usage_error("unexpected argument 'extra' found", "serve [OPTIONS]"),
                 err, 2},
        ExitCase{"PortNotANumberFromEnvironment",
                 {"serve"},
                 {{"BRINDLEMOOR_SERVER_PORT", "abc"}},
                 usage_error("invalid value 'abc' for " + kPortOption + ": invalid digit found in string"),
                 err, 2},
        ExitCase{"PortAboveRange",
                 {"serve", "--port", "65536"},
                 {},
                 usage_error("invalid value '65536' for " + kPortOption + ": 65536 is not in 0..=65535"),
                 err, 2},
        ExitCase{"PortNegative",
                 {"serve", "--port=-1"},
                 {},
                 usage_error("invalid value '-1' for " + kPortOption + ": -1 is not in 0..=65535"),
                 err, 2},
        ExitCase{"PortEmpty",
                 {"serve", "--port="},
                 {},
                 usage_error("invalid value '' for " + kPortOption + ": cannot parse integer from empty string"),
                 err, 2},
        ExitCase{"PortHuge",
                 {"serve", "--port", "99999999999999999999"},
                 {},
                 usage_error("invalid value '99999999999999999999' for " + kPortOption +
                             ": number too large to fit in target type"),
                 err, 2},
        ExitCase{"HostName",
                 {"serve", "--host", "localhost"},
                 {},
                 usage_error("invalid value 'localhost' for '--host <HOST>': invalid IP address syntax"),
                 err, 2},
        ExitCase{"HostWithBrackets",
                 {"serve", "--host", "[::1]"},
                 {},
                 usage_error("invalid value '[::1]' for '--host <HOST>': invalid IP address syntax"),
                 err, 2},
        ExitCase{"HostWithZone",
                 {"serve", "--host", "fe80::1%eth0"},
                 {},
                 usage_error("invalid value 'fe80::1%eth0' for '--host <HOST>': invalid IP address syntax"),
                 err, 2},
        ExitCase{"HostWithLeadingZeroOctet",
                 {"serve", "--host", "127.0.0.01"},
                 {},
                 usage_error("invalid value '127.0.0.01' for '--host <HOST>': invalid IP address syntax"),
                 err, 2},
        ExitCase{"EmptyPath",
                 {"serve", "--config", ""},
                 {},
                 usage_error("a value is required for '--config <CONFIG>' but none was supplied"),
                 err, 2},
        ExitCase{"EmptyPathFromEnvironment",
                 {"serve"},
                 {{"BRINDLEMOOR_TLS_CERT", ""}, {"BRINDLEMOOR_TLS_KEY", "k.pem"}},
                 usage_error("a value is required for '--tls-cert <TLS_CERT>' but none was supplied"),
                 err, 2},
        ExitCase{"ValueMissingAtEnd",
                 {"check-store", "--config"},
                 {},
                 usage_error("a value is required for '--config <CONFIG>' but none was supplied"),
                 err, 2},
        ExitCase{"OptionWhereValueBelongs",
                 {"serve", "--port", "--host", "::1"},
                 {},
                 usage_error("a value is required for " + kPortOption + " but none was supplied"),
                 err, 2},
        ExitCase{"OptionTwice",
                 {"serve", "--port", "1", "--port=2"},
                 {},
                 usage_error("the argument " + kPortOption + " cannot be used multiple times", "serve [OPTIONS]"),
                 err, 2},
        ExitCase{"TlsCertAlone",
                 {"serve", "--tls-cert", "c.pem"},
                 {},
                 usage_error("the following required arguments were not provided:\n  --tls-key <TLS_KEY>",
                             "serve [OPTIONS]"),
                 err, 2},
        ExitCase{"TlsKeyFromEnvironmentAlone",
                 {"serve"},
                 {{"BRINDLEMOOR_TLS_KEY", "k.pem"}},
                 usage_error("the following required arguments were not provided:\n  --tls-cert <TLS_CERT>",
                             "serve [OPTIONS]"),
                 err, 2},
        ExitCase{"CheckStoreIgnoresServeEnvironment",
                 {"check-store"},
                 {{"BRINDLEMOOR_SERVER_CONFIG", "server.json"}},
                 usage_error("the following required arguments were not provided:\n  --config <CONFIG>",
                             "check-store --config <CONFIG>"),
                 err, 2},
        ExitCase{"SetupMissingEverything",
                 {"setup"},
                 {},
                 usage_error("the following required arguments were not provided:\n  --config <CONFIG>\n  --name <NAME>",
                             "setup [OPTIONS] --config <CONFIG> --name <NAME>"),
                 err, 2},
        ExitCase{"SequenceTooLarge",
                 stage_with("--minimum-sequence=18446744073709551616"),
                 {},
                 usage_error("invalid value '18446744073709551616' for " + kSeqOption +
                             ": number too large to fit in target type"),
                 err, 2},
        ExitCase{"SequenceNegativeJoined",
                 stage_with("--minimum-sequence=-1"),
                 {},
                 usage_error("invalid value '-1' for " + kSeqOption + ": invalid digit found in string"),
                 err, 2},
        ExitCase{"TextNotUnicode",
                 {"setup", "--config", "s.json", "--name", "bad\xC3"},
                 {},
                 usage_error("invalid UTF-8 was detected in one or more arguments",
                             "setup [OPTIONS] --config <CONFIG> --name <NAME>"),
                 err, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the last part of the invoked path names the program, so ./build/bm-dev appears as bm-dev.
TEST(Cli, UsageNamesTheProgramAsInvoked) {
    std::vector<std::string> args = {"./build/bm-dev", "nope"};
    auto outcome = parse_command_line(args, [](const char*) { return std::optional<std::string>(); });
    auto* exit = std::get_if<CliExit>(&outcome);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->text,
              "error: unrecognized subcommand 'nope'\n\nUsage: bm-dev <COMMAND>\n\nFor more information, try '--help'.\n");
}

// The lookup records every name it is asked for and would answer "x" to each. An empty record
// shows check-tls never consults the environment, so values set for serve cannot reach it.
TEST(Cli, EnvironmentIsReadOnlyForServe) {
    std::vector<std::string> asked;
    std::vector<std::string> args = {"brindlemoor-server", "check-tls", "--cert", "c", "--key", "k"};
    auto outcome = parse_command_line(args, [&](const char* name) {
        asked.emplace_back(name);
        return std::optional<std::string>("x");
    });
    EXPECT_TRUE(std::holds_alternative<CliCommand>(outcome));
    EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace bm
