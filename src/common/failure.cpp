/*
 * Formats a Failure as the text a failed subcommand prints, and turns an errno value into the
 * system's description. The report puts the message first, then each cause, numbered when there
 * are several, with a multi-line cause's later lines aligned under its first line.
 */
#include "common/failure.hpp"

#include <cstdio>
#include <cstring>

namespace bm {

namespace {
// Continuation lines of a multi-line cause keep the cause's indentation.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
    std::size_t start = 0;
    bool first = true;
    while (true) {
        std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // The caller has already written the first line's prefix, so only the later lines get the
        // indent.
        if (!first) out += indent;
        out += line;
        out += '\n';
        first = false;
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}
}  // namespace

std::string error_report(const Failure& failure) {
    std::string out = "Error: " + failure.message + "\n";
    if (failure.causes.empty()) return out;
    out += "\nCaused by:\n";
    if (failure.causes.size() == 1) {
        out += "    ";
        append_indented(out, failure.causes.front(), "    ");
        return out;
    }
    for (std::size_t i = 0; i < failure.causes.size(); ++i) {
        char number[32];
        // Width 5 plus ": " makes seven characters, as in "    0: ", which the seven-space indent
        // passed below lines up with.
        std::snprintf(number, sizeof number, "%5zu: ", i);
        out += number;
        append_indented(out, failure.causes[i], "       ");
    }
    return out;
}

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text;
}

}  // namespace bm
