/*
 * Checks the WebSocket handshake rules: the refusal status and body an upgrade request gets, which
 * Origin values pass, how the protocol header splits into a token and a capability flag, and the
 * shape of a plain-text refusal. Requests start from a well-formed upgrade, and each case removes
 * or replaces one header, so each refusal isolates one broken rule. Every table row carries a
 * label or value that is printed when it fails.
 */
#include "server/socket_handshake.hpp"

#include <gtest/gtest.h>

namespace bm {
namespace {

// Builds a request that passes every upgrade check; extra headers are appended after the defaults,
// so a repeated name appears twice rather than replacing the default.
HttpRequest upgrade_request(HeaderList extra = {}) {
    HttpRequest r;
    r.method = "GET";
    r.target = "/socket";
    r.headers = {{"host", "127.0.0.1"}, {"connection", "Upgrade"}, {"upgrade", "websocket"},
                 {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"sec-websocket-version", "13"}};
    for (auto& h : extra) r.headers.push_back(std::move(h));
    return r;
}

// Drops every header whose name matches exactly, with no case folding, so callers pass the
// lowercase names the defaults use.
HttpRequest without(HttpRequest r, std::string_view name) {
    std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
    return r;
}

// Removes all headers of that name before appending the new one, so the request carries exactly
// one value for it.
HttpRequest replaced(HttpRequest r, std::string_view name, std::string value) {
    r = without(std::move(r), name);
    r.headers.emplace_back(std::string(name), std::move(value));
    return r;
}

// Each case breaks one rule and expects its status and exact body text. The last case, a bare HEAD
// with no headers, shows the method check wins over all the header checks.
TEST(UpgradeRules, StatusesAndTextsInOrder) {
    struct Case { const char* label; HttpRequest request; int status; const char* body; };
    HttpRequest head = upgrade_request();
    head.method = "HEAD";
    HttpRequest h2 = upgrade_request();
    h2.h2 = true;
    const Case cases[] = {
        {"HEAD", head, 405, "Request method must be `GET`"},
        {"no connection", without(upgrade_request(), "connection"), 400, "Connection header did not include 'upgrade'"},
        {"connection without upgrade", replaced(upgrade_request(), "connection", "keep-alive"), 400,
         "Connection header did not include 'upgrade'"},
        {"upgrade other", replaced(upgrade_request(), "upgrade", "h2c"), 400,
         "`Upgrade` header did not include 'websocket'"},
        {"no key", without(upgrade_request(), "sec-websocket-key"), 400, "`Sec-WebSocket-Key` header missing"},
        {"version 8", replaced(upgrade_request(), "sec-websocket-version", "8"), 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"over HTTP/2", h2, 426, "WebSocket request couldn't be upgraded since no upgrade state was present"},
        // The method check comes first even when everything else is missing too.
        {"HEAD and nothing else", [] { HttpRequest r; r.method = "HEAD"; return r; }(), 405,
         "Request method must be `GET`"},
    };
    // Every row must be refused; a row that passes fails the test before its status and body are
    // compared.
    for (const auto& c : cases) {
        auto refusal = check_upgrade_request(c.request);
        ASSERT_TRUE(refusal.has_value()) << c.label;
        EXPECT_EQ(refusal->status, c.status) << c.label;
        EXPECT_EQ(refusal->body, c.body) << c.label;
    }
    // Letter case does not matter and "upgrade" may appear anywhere in the connection header.
    EXPECT_FALSE(check_upgrade_request(replaced(replaced(upgrade_request(), "connection", "keep-alive, UPGRADE"),
                                                "upgrade", "WebSocket")));
}

// Only the two exact strings are accepted. A trailing slash, a different letter case, a leading
// space, an empty value, another host or a control byte is refused, while an absent header passes.
TEST(SocketOrigin, ExactlyOneOfTheTwoAllowedOrigins) {
    struct Case { std::optional<std::string> origin; bool ok; };
    const Case cases[] = {
        {std::nullopt, true},
        {"brindlemoor://app", true},
        {"http://127.0.0.1:5173", true},
        {"brindlemoor://app/", false},
        {"http://127.0.0.1:5173/", false},
        {"Brindlemoor://app", false},
        {" brindlemoor://app", false},
        {"", false},
        {"http://localhost:5173", false},
        {"brindlemoor://app\x01", false},
    };
    for (const auto& c : cases) {
        // A null pointer stands for an Origin header that is absent, which is not the same as an
        // empty value.
        const Status s = check_socket_origin(c.origin ? &*c.origin : nullptr);
        EXPECT_EQ(s.ok(), c.ok) << (c.origin ? *c.origin : "absent");
    }
}

// Spaces and tabs around items are ignored, but letter case is not. A fourth item, or an empty or
// unknown third item, is refused, and each kind of failure has its own sentence.
TEST(SocketProtocol, ItemsAndCapability) {
    struct Case { std::optional<std::string> header; const char* sentence; std::string token; bool v2; };
    const Case cases[] = {
        {"brindlemoor, tok", nullptr, "tok", false},
        {" brindlemoor\t,\ttok ,  brindlemoor-permissions-v2 ", nullptr, "tok", true},
        {"brindlemoor,tok,brindlemoor-permissions-v2", nullptr, "tok", true},
        {std::nullopt, "Missing access", "", false},
        {"brindlemoor", "Invalid protocol", "", false},
        {"Brindlemoor, tok", "Invalid protocol", "", false},
        {"brindlemoor, tok, brindlemoor-permissions-v2, x", "Invalid protocol", "", false},
        {"brindlemoor, tok,", "Unsupported capability", "", false},
        {"brindlemoor, tok, brindlemoor-permissions-v3", "Unsupported capability", "", false},
        {"brindlemoor, t\xC3\xA9k", "Invalid header value", "", false},
        {"brindlemoor,", nullptr, "", false},  // an empty token is left to the token check
    };
    for (const auto& c : cases) {
        auto parsed = parse_socket_protocol(c.header ? &*c.header : nullptr);
        const std::string label = c.header ? *c.header : "absent";
        // A row with a sentence expects a failure carrying exactly that message; otherwise the
        // token and the v2 flag are compared.
        if (c.sentence) {
            ASSERT_FALSE(parsed.ok()) << label;
            EXPECT_EQ(parsed.error().message, c.sentence) << label;
        } else {
            ASSERT_TRUE(parsed.ok()) << label;
            EXPECT_EQ(parsed->token, c.token) << label;
            EXPECT_EQ(parsed->permissions_v2, c.v2) << label;
        }
    }
}

// A refusal built by text_response carries the plain UTF-8 content type, no Retry-After header and
// no upgrade handler.
TEST(SocketRefusal, PlainText) {
    const HttpResponse r = text_response(429, "Connection limit reached. Retry in one minute.");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "Connection limit reached. Retry in one minute.");
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("retry-after"), nullptr);
    EXPECT_EQ(r.upgrade, nullptr);
}

}  // namespace
}  // namespace bm
