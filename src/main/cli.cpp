/*
 * Turns the program's argument list into one of five command structures, or into a CliExit holding
 * the text to print, the stream and the exit status. parse_command_line handles help, version and
 * "--" before the subcommand name, then passes the rest to help_subcommand or parse_subcommand.
 * parse_subcommand fills one optional Value per option, taking the command line first, then the
 * environment, then the default, and each value passes check_value. It then reports every missing
 * required option at once. build_command moves the values out by position, so each subcommand's
 * option order in subcommands() is part of its contract with build_command.
 */
#include "common/encoding.hpp"
#include "main/cli.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "setup/platform.hpp"

namespace bm {

namespace {

constexpr std::string_view kAbout = "Brindlemoor community server";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kHelpCommandArg = "Print help for the subcommand(s)";
constexpr std::string_view kMoreInfo = "For more information, try '--help'.\n";

// Each type selects one branch of check_value and fixes which Value alternative build_command
// later takes out with std::get.
enum class ValueType { path, text, ip, port, u64 };

// The id gives both the long flag (underscores become dashes) and the value name (uppercased).
// default_value is text that goes through check_value just as typed input does.
struct OptionSpec {
    std::string_view id;
    ValueType type;
    const char* env = nullptr;          // serve only
    std::optional<std::string_view> default_value;
    bool required = false;
};

struct SubcommandSpec {
    std::string_view name;
    std::vector<OptionSpec> options;
};

// The five subcommands in declaration order; help lists them in this order too.
const std::vector<SubcommandSpec>& subcommands() {
    // Built once on first call. The position of each option in its list is the index build_command
    // reads, so reordering or inserting an option means changing build_command to match.
    static const std::vector<SubcommandSpec> specs = {
        {"check-tls",
         {{"cert", ValueType::path, nullptr, std::nullopt, true},
          {"key", ValueType::path, nullptr, std::nullopt, true}}},
        {"serve",
         {{"config", ValueType::path, "BRINDLEMOOR_SERVER_CONFIG", "server.json", false},
          {"host", ValueType::ip, "BRINDLEMOOR_SERVER_HOST", "127.0.0.1", false},
          {"port", ValueType::port, "BRINDLEMOOR_SERVER_PORT", "8788", false},
          {"tls_cert", ValueType::path, "BRINDLEMOOR_TLS_CERT", std::nullopt, false},
          {"tls_key", ValueType::path, "BRINDLEMOOR_TLS_KEY", std::nullopt, false}}},
        {"check-store", {{"config", ValueType::path, nullptr, std::nullopt, true}}},
        {"setup",
         {{"config", ValueType::path, nullptr, std::nullopt, true},
          {"name", ValueType::text, nullptr, std::nullopt, true},
          {"issuer", ValueType::text, nullptr, kPlatformOrigin, false}}},
        {"stage-update",
         {{"manifest_url", ValueType::text, nullptr, std::nullopt, true},
          {"key", ValueType::path, nullptr, std::nullopt, true},
          {"target", ValueType::text, nullptr, std::nullopt, true},
          {"minimum_sequence", ValueType::u64, nullptr, std::nullopt, true},
          {"destination", ValueType::path, nullptr, std::nullopt, true}}},
    };
    return specs;
}

// The pointer refers into the function-local static vector, so it stays valid for the program's
// life; nullptr means no subcommand has that name.
const SubcommandSpec* find_subcommand(std::string_view name) {
    for (const auto& def : subcommands())
        if (def.name == name) return &def;
    return nullptr;
}

// For example "minimum_sequence" becomes "--minimum-sequence".
std::string long_name(std::string_view id) {
    std::string out = "--";
    for (char c : id) out += c == '_' ? '-' : c;
    return out;
}

// Only ASCII lowercase letters change, so "tls_cert" becomes "TLS_CERT".
std::string value_name(std::string_view id) {
    std::string out;
    for (char c : id) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

// '--port <PORT>', the way every sentence names an option.
std::string option_display(const OptionSpec& o) { return long_name(o.id) + " <" + value_name(o.id) + ">"; }

// For echoing an argument back: invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        // At each position it tries lengths 1 to 4 and keeps the shortest that is valid on its
        // own. For "a\xFFb", 'a' is kept, 0xFF is valid at no length and becomes U+FFFD with a
        // one-byte step, then 'b' is kept.
        std::size_t best = 0;
        for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len)
            if (valid_utf8(s.substr(i, len))) { best = len; break; }
        if (best == 0) { out += "\xEF\xBF\xBD"; ++i; }
        else { out.append(s.substr(i, best)); i += best; }
    }
    return out;
}

std::string program_name(std::span<const std::string> args) {
    // With no arguments or an empty argv[0], texts name the program kCommandName.
    if (args.empty() || args[0].empty()) return std::string(kCommandName);
    std::string_view p = args[0];
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
    return lossy_utf8(p);
}

// ---------------------------------------------------------------------------------------------------------
// Texts

std::string top_usage(const std::string& bin) { return bin + " <COMMAND>"; }

// " [OPTIONS]" appears when at least one option is optional, and the required ones follow in spec
// order, e.g. "tool setup [OPTIONS] --config <CONFIG> --name <NAME>".
std::string sub_usage(const std::string& bin, const SubcommandSpec& def) {
    std::string out = bin + " " + std::string(def.name);
    bool optional_options = false;
    for (const auto& o : def.options) optional_options |= !o.required;
    if (optional_options) out += " [OPTIONS]";
    for (const auto& o : def.options)
        if (o.required) out += " " + option_display(o);
    return out;
}

std::string help_usage(const std::string& bin) { return bin + " help [COMMAND]..."; }

struct Row {
    std::string label;
    std::string text;
};

// Two-space indent, labels padded to the widest, then two spaces and the text; no trailing blanks.
std::string render_rows(const std::vector<Row>& rows) {
    // The width is the longest label. With labels "-h, --help" (10) and "-V, --version" (13), the
    // first gets 13-10+2 = 5 spaces. A row with empty text gets no padding at all.
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.label.size());
    std::string out;
    for (const auto& r : rows) {
        std::string line = "  " + r.label;
        if (!r.text.empty()) line += std::string(width - r.label.size() + 2, ' ') + r.text;
        out += line + "\n";
    }
    return out;
}

std::string top_help(const std::string& bin) {
    std::vector<Row> commands;
    // Subcommands are listed without descriptions, and "help" comes last.
    for (const auto& s : subcommands()) commands.push_back({std::string(s.name), ""});
    commands.push_back({"help", std::string(kHelpAbout)});
    std::string out = std::string(kAbout) + "\n\nUsage: " + top_usage(bin) + "\n\nCommands:\n";
    out += render_rows(commands);
    out += "\nOptions:\n";
    out += render_rows({{"-h, --help", "Print help"}, {"-V, --version", "Print version"}});
    return out;
}

std::string sub_help(const std::string& bin, const SubcommandSpec& def, const EnvLookup& env) {
    std::vector<Row> rows;
    for (const auto& o : def.options) {
        std::string notes;
        if (o.env) {
            // The variable's current value is read through env, so an unset variable shows as
            // "[env: NAME=]".
            auto value = env(o.env);
            notes += "[env: " + std::string(o.env) + "=" + (value ? lossy_utf8(*value) : std::string()) + "]";
        }
        if (o.default_value) {
            if (!notes.empty()) notes += " ";
            notes += "[default: " + std::string(*o.default_value) + "]";
        }
        // The four extra spaces indent option rows under the "-h, --help" row, which render_rows
        // alone indents by two.
        rows.push_back({"    " + option_display(o), notes});
    }
    rows.push_back({"-h, --help", "Print help"});
    return "Usage: " + sub_usage(bin, def) + "\n\nOptions:\n" + render_rows(rows);
}

std::string help_help(const std::string& bin) {
    return std::string(kHelpAbout) + "\n\nUsage: " + help_usage(bin) + "\n\nArguments:\n" +
           render_rows({{"[COMMAND]...", std::string(kHelpCommandArg)}});
}

// Plain output: standard output, status 0.
CliExit print(std::string text) { return {std::move(text), CliExit::Stream::out, 0}; }

// Usage errors go to standard error with status 2. The usage line is optional, and the
// invalid-value sentences pass none.
CliExit usage_error(const std::string& sentence, std::optional<std::string> usage) {
    std::string text = "error: " + sentence + "\n\n";
    if (usage) text += "Usage: " + *usage + "\n\n";
    text += kMoreInfo;
    return {std::move(text), CliExit::Stream::err, 2};
}

// ---------------------------------------------------------------------------------------------------------
// Value types

// Integer reading with the usual reader's sentences: sign handling, digit by digit, overflow as it happens.
enum class IntError { none, empty, invalid_digit, too_large, too_small };

// A leading '+' is accepted. '-' counts as a bad digit, and "+" alone is an invalid digit, not
// empty.
IntError parse_u64(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return IntError::empty;
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty()) return IntError::invalid_digit;
    }
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return IntError::invalid_digit;
        auto d = static_cast<std::uint64_t>(c - '0');
        // The test v > (MAX-d)/10 is the same as v*10+d > MAX, checked before it could wrap. For
        // "18446744073709551616" the last step has v = 1844674407370955161, d = 6, and (MAX-6)/10
        // = 1844674407370955160, so the result is too_large.
        if (v > (UINT64_MAX - d) / 10) return IntError::too_large;
        v = v * 10 + d;
    }
    out = v;
    return IntError::none;
}

// Used for ports, so "-1" parses to -1 and reaches the range message, not a digit error.
IntError parse_i64(std::string_view s, std::int64_t& out) {
    if (s.empty()) return IntError::empty;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
        if (s.empty()) return IntError::invalid_digit;
    }
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return IntError::invalid_digit;
        int d = c - '0';
        // Negative numbers are built downward from zero so that INT64_MIN itself fits. Division
        // truncates toward zero, which makes the bound exact.
        if (negative) {
            if (v < (INT64_MIN + d) / 10) return IntError::too_small;
            v = v * 10 - d;
        } else {
            if (v > (INT64_MAX - d) / 10) return IntError::too_large;
            v = v * 10 + d;
        }
    }
    out = v;
    return IntError::none;
}

// IntError::none maps to an empty string; the callers only pass real errors.
std::string int_error_text(IntError e) {
    switch (e) {
        case IntError::empty: return "cannot parse integer from empty string";
        case IntError::invalid_digit: return "invalid digit found in string";
        case IntError::too_large: return "number too large to fit in target type";
        case IntError::too_small: return "number too small to fit in target type";
        case IntError::none: break;
    }
    return {};
}

// Dotted-decimal IPv4 first, then the IPv6 text form; no brackets, port or zone.
std::optional<boost::asio::ip::address> parse_ip(const std::string& s) {
    // An embedded NUL would end c_str() early and let the text after it go unchecked, so it is
    // refused outright.
    if (s.find('\0') != std::string::npos) return std::nullopt;
    in_addr v4{};
    // inet_pton returns 1 on success and writes network byte order, which is the order asio's byte
    // arrays take, so the bytes are copied unchanged.
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &v4, 4);
        return boost::asio::ip::address(boost::asio::ip::address_v4(bytes));
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &v6, 16);
        return boost::asio::ip::address(boost::asio::ip::address_v6(bytes));
    }
    return std::nullopt;
}

using Value = std::variant<std::filesystem::path, std::string, boost::asio::ip::address, std::uint16_t,
                           std::uint64_t>;

// The type test every value passes, wherever it came from: a value, or the usage error that names the option.
std::variant<Value, CliExit> check_value(const OptionSpec& o, const std::string& raw, const std::string& usage) {
    auto invalid = [&](const std::string& reason) {
        return usage_error("invalid value '" + lossy_utf8(raw) + "' for '" + option_display(o) + "': " + reason,
                           std::nullopt);
    };
    // Paths skip the UTF-8 test, so non-UTF-8 file names are accepted. Only an empty path is
    // refused, with the same sentence as a missing value.
    if (o.type == ValueType::path) {
        if (raw.empty())
            return usage_error("a value is required for '" + option_display(o) + "' but none was supplied",
                               std::nullopt);
        return Value(std::filesystem::path(raw));
    }
    // Unlike the other value errors, this one shows the usage line.
    if (!valid_utf8(raw)) return usage_error("invalid UTF-8 was detected in one or more arguments", usage);
    switch (o.type) {
        case ValueType::text: return Value(raw);
        case ValueType::ip: {
            auto address = parse_ip(raw);
            if (!address) return invalid("invalid IP address syntax");
            return Value(*address);
        }
        case ValueType::port: {
            std::int64_t v = 0;
            auto e = parse_i64(raw, v);
            if (e != IntError::none) return invalid(int_error_text(e));
            // "70000" parses and then fails here with "70000 is not in 0..=65535".
            // "99999999999999999999" fails earlier, inside parse_i64.
            if (v < 0 || v > 65535) return invalid(std::to_string(v) + " is not in 0..=65535");
            return Value(static_cast<std::uint16_t>(v));
        }
        case ValueType::u64: {
            std::uint64_t v = 0;
            auto e = parse_u64(raw, v);
            if (e != IntError::none) return invalid(int_error_text(e));
            return Value(v);
        }
        case ValueType::path: break;
    }
    return invalid("invalid value");
}

// ---------------------------------------------------------------------------------------------------------
// Parsing

std::variant<std::vector<std::optional<Value>>, CliExit> parse_subcommand(
    const std::string& bin, const SubcommandSpec& def, std::span<const std::string> rest, const EnvLookup& env) {
    // values[k] belongs to def.options[k]; an option never set stays nullopt.
    const std::string usage = sub_usage(bin, def);
    std::vector<std::optional<Value>> values(def.options.size());
    auto unexpected = [&](std::string_view arg) {
        return usage_error("unexpected argument '" + lossy_utf8(arg) + "' found", usage);
    };

    bool only_positionals = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string& arg = rest[i];
        // No subcommand takes positional arguments, so anything after "--" is unexpected.
        if (only_positionals) return unexpected(arg);
        if (arg == "--") { only_positionals = true; continue; }
        // Help wins only if it comes before the first bad argument, since errors return as soon as
        // they are met.
        if (arg == "-h" || arg == "--help") return print(sub_help(bin, def, env));
        // Rejects single-dash flags, bare words and the two-character "--" prefix alone.
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) return unexpected(arg);

        // "--port=8788" splits at the first '='. The name is "--port" and the rest, even if empty,
        // is the raw value.
        auto eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        std::size_t index = def.options.size();
        // Names must match exactly; there is no prefix abbreviation.
        for (std::size_t k = 0; k < def.options.size(); ++k)
            if (long_name(def.options[k].id) == name) index = k;
        if (index == def.options.size()) return unexpected(name);
        const OptionSpec& o = def.options[index];

        std::string raw;
        if (eq != std::string::npos) {
            raw = arg.substr(eq + 1);
        } else if (i + 1 < rest.size() && (rest[i + 1].empty() || rest[i + 1].front() != '-' || rest[i + 1] == "-")) {
            raw = rest[++i];
        } else {
            return usage_error("a value is required for '" + option_display(o) + "' but none was supplied",
                               std::nullopt);
        }
        // The repeat is detected only after the value is read. So "--port 1 --port" at the end
        // reports the missing value, not the repeat.
        if (values[index])
            return usage_error("the argument '" + option_display(o) + "' cannot be used multiple times", usage);
        auto checked = check_value(o, raw, usage);
        if (auto* exit = std::get_if<CliExit>(&checked)) return std::move(*exit);
        values[index] = std::get<Value>(std::move(checked));
    }

    // Environment first, then the default; both pass the same test as a value typed on the command line.
    for (std::size_t k = 0; k < def.options.size(); ++k) {
        const OptionSpec& o = def.options[k];
        if (values[k] || !o.env) continue;
        // A bad environment value ends parsing with its error, even when a default exists.
        if (auto raw = env(o.env)) {
            auto checked = check_value(o, *raw, usage);
            if (auto* exit = std::get_if<CliExit>(&checked)) return std::move(*exit);
            values[k] = std::get<Value>(std::move(checked));
        }
    }
    for (std::size_t k = 0; k < def.options.size(); ++k) {
        const OptionSpec& o = def.options[k];
        if (values[k] || !o.default_value) continue;
        auto checked = check_value(o, std::string(*o.default_value), usage);
        if (auto* exit = std::get_if<CliExit>(&checked)) return std::move(*exit);
        values[k] = std::get<Value>(std::move(checked));
    }

    // Required options, and the TLS files that only come as a pair.
    std::vector<std::size_t> missing;
    // Returns size() when the id is absent. It is only called for an option that is itself
    // tls_cert or tls_key, so its partner exists in the same spec.
    auto index_of = [&](std::string_view id) {
        for (std::size_t k = 0; k < def.options.size(); ++k)
            if (def.options[k].id == id) return k;
        return def.options.size();
    };
    for (std::size_t k = 0; k < def.options.size(); ++k) {
        const OptionSpec& o = def.options[k];
        if (values[k]) continue;
        bool needed = o.required;
        // Each TLS file is needed exactly when the other has a value. Giving only --tls-cert lists
        // "--tls-key <TLS_KEY>" as missing; giving neither is accepted.
        if (o.id == "tls_cert") needed = values[index_of("tls_key")].has_value();
        if (o.id == "tls_key") needed = values[index_of("tls_cert")].has_value();
        if (needed) missing.push_back(k);
    }
    if (!missing.empty()) {
        // All missing options are named in one error, each on its own indented line.
        std::string sentence = "the following required arguments were not provided:";
        for (auto k : missing) sentence += "\n  " + option_display(def.options[k]);
        return usage_error(sentence, usage);
    }
    return values;
}

// Requires values[k] to be set and to hold T; otherwise std::get or the dereference fails.
// Required or defaulted options always meet this after parse_subcommand succeeds.
template <typename T>
T take(std::vector<std::optional<Value>>& values, std::size_t k) {
    return std::get<T>(std::move(*values[k]));
}

// For the TLS pair, which may be legitimately absent.
std::optional<std::filesystem::path> take_optional_path(std::vector<std::optional<Value>>& values, std::size_t k) {
    if (!values[k]) return std::nullopt;
    return std::get<std::filesystem::path>(std::move(*values[k]));
}

// Any name other than the first four builds StageUpdate, so name must come from a successful
// find_subcommand lookup.
CliCommand build_command(std::string_view name, std::vector<std::optional<Value>>& v) {
    using std::filesystem::path;
    if (name == "check-tls") return CheckTls{take<path>(v, 0), take<path>(v, 1)};
    if (name == "serve")
        return Serve{take<path>(v, 0), take<boost::asio::ip::address>(v, 1), take<std::uint16_t>(v, 2),
                     take_optional_path(v, 3), take_optional_path(v, 4)};
    if (name == "check-store") return CheckStore{take<path>(v, 0)};
    if (name == "setup") return Setup{take<path>(v, 0), take<std::string>(v, 1), take<std::string>(v, 2)};
    return StageUpdate{take<std::string>(v, 0), take<path>(v, 1), take<std::string>(v, 2),
                       take<std::uint64_t>(v, 3), take<path>(v, 4)};
}

CliOutcome help_subcommand(const std::string& bin, std::span<const std::string> rest, const EnvLookup& env) {
    std::vector<std::string> names;
    for (const auto& arg : rest) {
        if (arg == "-h" || arg == "--help") return print(help_help(bin));
        // Only "-h" and "--help" are allowed among help's arguments; any other argument starting
        // with '-', including "-" itself, is refused.
        if (!arg.empty() && arg.front() == '-')
            return usage_error("unexpected argument '" + lossy_utf8(arg) + "' found", help_usage(bin));
        names.push_back(arg);
    }
    if (names.empty()) return print(top_help(bin));
    const SubcommandSpec* def = find_subcommand(names[0]);
    // "help" is not in subcommands(), so it is checked by name. "help help" prints help's own
    // help, while "help help x" falls through to "unrecognized subcommand 'help'".
    if (names[0] == "help" && names.size() == 1) return print(help_help(bin));
    if (!def) return usage_error("unrecognized subcommand '" + lossy_utf8(names[0]) + "'", top_usage(bin));
    // The subcommands have no subcommands of their own.
    if (names.size() > 1)
        return usage_error("unrecognized subcommand '" + lossy_utf8(names[1]) + "'", sub_usage(bin, *def));
    return print(sub_help(bin, *def, env));
}

}  // namespace

CliOutcome parse_command_line(std::span<const std::string> args, const EnvLookup& env) {
    const std::string bin = program_name(args);
    // The first argument is the program's name, not an option.
    std::span<const std::string> rest = args.empty() ? args : args.subspan(1);

    // Started without any argument, the program explains itself rather than just complaining.
    if (rest.empty()) return CliExit{top_help(bin), CliExit::Stream::err, 2};

    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string& arg = rest[i];
        // Flags are read left to right until the subcommand name, so "-V" or "--help" before it
        // wins over anything after it.
        if (arg == "-h" || arg == "--help") return print(top_help(bin));
        if (arg == "-V" || arg == "--version")
            return print(std::string(kCommandName) + " " + std::string(kVersion) + "\n");
        // A "--" with anything after it makes that next argument an unrecognized subcommand. A
        // trailing "--" falls to the missing-subcommand error.
        if (arg == "--") {
            if (i + 1 < rest.size())
                return usage_error("unrecognized subcommand '" + lossy_utf8(rest[i + 1]) + "'", top_usage(bin));
            break;
        }
        // "--x=1" is echoed as "--x". A lone "-" falls through to the subcommand lookup and is
        // reported as unrecognized.
        if (!arg.empty() && arg.front() == '-' && arg != "-")
            return usage_error("unexpected argument '" + lossy_utf8(arg.substr(0, arg.find('='))) + "' found",
                               top_usage(bin));
        if (arg == "help") return help_subcommand(bin, rest.subspan(i + 1), env);
        const SubcommandSpec* def = find_subcommand(arg);
        if (!def) return usage_error("unrecognized subcommand '" + lossy_utf8(arg) + "'", top_usage(bin));
        auto parsed = parse_subcommand(bin, *def, rest.subspan(i + 1), env);
        if (auto* exit = std::get_if<CliExit>(&parsed)) return std::move(*exit);
        return build_command(def->name, std::get<0>(parsed));
    }
    return usage_error("a subcommand is required but one was not provided", top_usage(bin));
}

// Copies the value, since the storage that getenv returns may be overwritten by later environment
// calls.
std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace bm
