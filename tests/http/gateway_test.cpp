// The API gateway's rules, with a stand-in behind it.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/gateway.hpp"

namespace bm {
namespace {

namespace asio = boost::asio;

// kApp and kDev are the only origins the cases below expect to be allowed; a change of case, a
// trailing slash or an added byte makes an origin foreign.
const std::string kApp = "brindlemoor://app";
const std::string kDev = "http://127.0.0.1:5173";

// Holds the gateway's reply, how many times the route handler ran and the request it was last
// handed, so a test can tell whether the gateway stopped a request before any route saw it.
struct Outcome {
    HttpResponse response;
    int handler_calls = 0;
    std::optional<ApiRequest> seen;
};

// Counts body reads, so a test can tell the body was never touched.
class CountingBody final : public BodySource {
public:
    // reads_ refers to the caller's counter, so that int must outlive this body.
    CountingBody(std::string body, int& reads) : body_(std::move(body)), reads_(reads) {}
    asio::awaitable<Result<std::string>> read_all(std::size_t limit) override {
        ++reads_;
        // Keeps the limit check a real reading source would make, so counting reads is the only
        // added behaviour.
        if (body_.size() > limit) co_return Failure(std::string(kBodyTooLarge));
        co_return body_;
    }

private:
    std::string body_;
    int& reads_;
};

// Builds an HttpRequest, runs run_gateway on its own io_context until it finishes and collects the
// reply; a null body becomes an empty BufferedBody, and without `behaviour` the route answers 200
// "{}".
Outcome pass(std::string method, std::string target, HeaderList headers, std::shared_ptr<BodySource> body,
             std::function<Result<HttpResponse>(const ApiRequest&)> behaviour = nullptr) {
    Outcome out;
    HttpRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    req.body = body ? std::move(body) : std::make_shared<BufferedBody>("");
    // The handler captures `out` and `behaviour` by reference, which holds because io.run()
    // returns before pass does; `seen` is set after the reply is made, so it shows exactly what
    // the gateway handed on.
    ApiHandler handler = [&](ApiRequest r) -> asio::awaitable<Result<HttpResponse>> {
        ++out.handler_calls;
        Result<HttpResponse> res = behaviour ? behaviour(r) : Result<HttpResponse>(json_response(200, "{}"));
        out.seen = std::move(r);
        co_return res;
    };
    asio::io_context io;
    // use_future makes f.get() return the coroutine's result, or rethrow an exception raised
    // inside it, once io.run() has drained the work.
    auto f = asio::co_spawn(io, run_gateway(AppState{}, req, handler), asio::use_future);
    io.run();
    out.response = f.get();
    return out;
}

// Shorthand for a request to "/files" with a buffered body.
Outcome pass(std::string method, HeaderList headers, std::string body = "") {
    return pass(std::move(method), "/files", std::move(headers), std::make_shared<BufferedBody>(std::move(body)));
}

// The allow-origin header is the marker for whether CORS headers were added at all.
bool has_cors(const HttpResponse& r) { return r.header("access-control-allow-origin") != nullptr; }

// Every refusal must be this exact reply, status 400 with one fixed sentence and a JSON content
// type, whichever check failed, so the reply shows nothing of the cause.
void expect_uniform_failure(const HttpResponse& r, const std::string& label) {
    EXPECT_EQ(r.status, 400) << label;
    EXPECT_EQ(r.body, R"({"error":"Request rejected. Check access and request details."})") << label;
    ASSERT_NE(r.header("content-type"), nullptr) << label;
    EXPECT_EQ(*r.header("content-type"), "application/json") << label;
}

// Unsafe methods are refused unless the Origin is absent or allowed; GET and HEAD always reach the
// route and get CORS only for an allowed origin. A 0x80 or control byte makes the header count as
// absent, so the POST passes without CORS, while a tab stays part of the value and then fails the
// match.
TEST(GatewayOrigin, AllowListIsByteExactAndSkipsGetAndHead) {
    struct Case {
        std::string method;
        std::optional<std::string> origin;
        bool reaches_handler;
        bool cors;
    };
    const Case cases[] = {
        {"POST", std::nullopt, true, false},
        {"POST", kApp, true, true},
        {"POST", kDev, true, true},
        {"POST", "BRINDLEMOOR://APP", false, false},
        {"POST", "http://127.0.0.1:5173/", false, false},
        {"POST", "https://evil.example", false, false},
        {"PUT", "null", false, false},
        {"DELETE", "", false, false},
        {"POST", std::string("brindlemoor://app\x80"), true, false},  // invalid byte: no Origin at all
        {"POST", std::string("x\x01y"), true, false},
        {"POST", std::string("brindlemoor://app\t"), false, false},  // a tab is kept, so it must match
        {"GET", "https://evil.example", true, false},
        {"HEAD", "https://evil.example", true, false},
        {"GET", kApp, true, true},
    };
    for (const Case& c : cases) {
        HeaderList h;
        if (c.origin) h.emplace_back("origin", *c.origin);
        const std::string label = c.method + " " + (c.origin ? *c.origin : "<none>");
        // Every reply, refused or not, carries x-content-type-options.
        Outcome out = pass(c.method, h);
        EXPECT_EQ(out.handler_calls, c.reaches_handler ? 1 : 0) << label;
        if (!c.reaches_handler) expect_uniform_failure(out.response, label);
        EXPECT_EQ(has_cors(out.response), c.cors) << label;
        EXPECT_NE(out.response.header("x-content-type-options"), nullptr) << label;
    }
}

// The first Origin header decides: an allowed one after a foreign one does not let the request
// through, and a foreign one after an allowed one is ignored.
TEST(GatewayOrigin, OnlyTheFirstOriginHeaderCounts) {
    Outcome out = pass("POST", {{"origin", "https://evil.example"}, {"origin", kApp}});
    EXPECT_EQ(out.handler_calls, 0);
    Outcome ok = pass("POST", {{"origin", kApp}, {"origin", "https://evil.example"}});
    EXPECT_EQ(ok.handler_calls, 1);
}

// The gateway answers an allowed preflight by itself: 204 with an empty body, the handler never
// runs, the body is never read, and the six headers come in this exact order.
TEST(GatewayPreflight, AllowedOptionsGets204WithAllSixHeadersAndNoBodyRead) {
    int reads = 0;
    Outcome out = pass("OPTIONS", "/files/x", {{"origin", kDev}}, std::make_shared<CountingBody>("data", reads));
    EXPECT_EQ(out.response.status, 204);
    EXPECT_TRUE(out.response.body.empty());
    EXPECT_EQ(out.handler_calls, 0);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(out.response.headers,
              (HeaderList{{"x-content-type-options", "nosniff"},
                          {"cache-control", "no-store"},
                          {"access-control-allow-origin", kDev},
                          {"vary", "Origin"},
                          {"access-control-allow-methods", "GET, PUT, POST, DELETE"},
                          {"access-control-allow-headers", "Authorization, Content-Type"}}));
}

// Whether CORS headers come, and for unsafe methods whether the request is refused at all, depends on the Origin,
// so every reply varies on it: a cached image fetched without an Origin must not answer a later CORS fetch.
TEST(GatewayReply, EveryReplyVariesOnOrigin) {
    // The route marks its reply as long cacheable; every case, including OPTIONS with no Origin,
    // must still end with exactly one vary header whose value is Origin.
    auto cached = [](const ApiRequest&) -> Result<HttpResponse> {
        HttpResponse r = json_response(200, "{}");
        r.headers.emplace_back("cache-control", "public, max-age=86400, immutable");
        return r;
    };
    struct Case {
        std::string method;
        std::optional<std::string> origin;
    };
    const Case cases[] = {{"GET", std::nullopt},  {"GET", kApp},      {"GET", "https://evil.example"},
                          {"HEAD", std::nullopt}, {"POST", std::nullopt}, {"POST", "https://evil.example"},
                          {"OPTIONS", kDev},      {"OPTIONS", std::nullopt}};
    for (const Case& c : cases) {
        HeaderList h;
        if (c.origin) h.emplace_back("origin", *c.origin);
        const std::string label = c.method + " " + (c.origin ? *c.origin : "<none>");
        Outcome out = pass(c.method, "/expressions/x.webp", h, nullptr, cached);
        const std::string* vary = out.response.header("vary");
        ASSERT_NE(vary, nullptr) << label;
        EXPECT_EQ(*vary, "Origin") << label;
        // Exactly one vary header: the gateway must not add a second one next to an existing one.
        EXPECT_EQ(std::count_if(out.response.headers.begin(), out.response.headers.end(),
                                [](const auto& header) { return header.first == "vary"; }),
                  1)
            << label;
    }
}

// A preflight without Origin still gets 204, but with no CORS headers and no handler call.
TEST(GatewayPreflight, OptionsWithoutOriginIs204WithoutCors) {
    Outcome out = pass("OPTIONS", {});
    EXPECT_EQ(out.response.status, 204);
    EXPECT_FALSE(has_cors(out.response));
    EXPECT_EQ(out.handler_calls, 0);
}

// A foreign preflight is refused with the uniform reply and its body is never read.
TEST(GatewayPreflight, OptionsFromAForeignOriginIsTheUniformFailure) {
    int reads = 0;
    Outcome out = pass("OPTIONS", "/files", {{"origin", "https://evil.example"}},
                       std::make_shared<CountingBody>("x", reads));
    expect_uniform_failure(out.response, "options foreign");
    EXPECT_FALSE(has_cors(out.response));
    EXPECT_EQ(reads, 0);
}

// The boundary is inclusive: a body of MAX_BODY_BYTES passes whole to the route, one byte more
// gives the uniform failure and no handler call.
TEST(GatewayBody, AcceptsExactlyTheLimit) {
    struct Case {
        std::size_t size;
        bool accepted;
    };
    for (const Case& c : {Case{0, true}, Case{MAX_BODY_BYTES - 1, true}, Case{MAX_BODY_BYTES, true},
                          Case{MAX_BODY_BYTES + 1, false}}) {
        Outcome out = pass("POST", {}, std::string(c.size, 'b'));
        EXPECT_EQ(out.handler_calls, c.accepted ? 1 : 0) << c.size;
        if (c.accepted) {
            ASSERT_TRUE(out.seen);
            EXPECT_EQ(out.seen->body.size(), c.size);
        } else {
            expect_uniform_failure(out.response, std::to_string(c.size));
        }
    }
    // Fixes the limit at 5 * 1024 * 1024 bytes.
    EXPECT_EQ(MAX_BODY_BYTES, 5242880u);
}

// A body that fails to read gives the uniform failure, and the route is never called.
TEST(GatewayBody, UnreadableBodyIsTheUniformFailure) {
    class Broken final : public BodySource {
        asio::awaitable<Result<std::string>> read_all(std::size_t) override { co_return Failure("connection reset"); }
    };
    Outcome out = pass("PUT", "/files", {}, std::make_shared<Broken>());
    EXPECT_EQ(out.handler_calls, 0);
    expect_uniform_failure(out.response, "broken body");
}

// The target is split at '?': percent escapes stay undecoded in both path and query, and headers
// and body pass unchanged.
TEST(GatewayRequest, HandsOnPathQueryHeadersAndBodyAsReceived) {
    Outcome out = pass("POST", "/files/a%20b?x=1&y=%2F", {{"authorization", "Bearer t"}},
                       std::make_shared<BufferedBody>("payload"));
    ASSERT_TRUE(out.seen);
    EXPECT_EQ(out.seen->method, "POST");
    EXPECT_EQ(out.seen->path, "/files/a%20b");
    EXPECT_EQ(out.seen->query, "x=1&y=%2F");
    EXPECT_EQ(out.seen->headers, (HeaderList{{"authorization", "Bearer t"}}));
    EXPECT_EQ(out.seen->body, "payload");

    // Without '?' the query is an empty string.
    Outcome no_query = pass("GET", "/files", {}, nullptr);
    ASSERT_TRUE(no_query.seen);
    EXPECT_EQ(no_query.seen->query, "");
}

TEST(GatewayReply, RouteFailureOfAnyKindBecomesTheSameReply) {
    // The empty sentence is included so that a route failure carrying no text is also turned into
    // the uniform reply.
    for (const char* sentence : {"Not found", "Membership required", ""}) {
        Outcome out = pass("GET", "/x", {{"origin", kApp}}, nullptr,
                           [&](const ApiRequest&) -> Result<HttpResponse> { return ApiError(sentence); });
        expect_uniform_failure(out.response, sentence);
        // find("") would always match at 0, so for the empty sentence the check searches for
        // "\x01" instead, a byte that never occurs in the fixed body.
        EXPECT_EQ(out.response.body.find(sentence == std::string() ? "\x01" : sentence), std::string::npos);
        // With an allowed origin, CORS headers are added to the failure reply as well.
        EXPECT_TRUE(has_cors(out.response)) << "headers are set on failures too";
    }
}

// The route's content-type and cache-control are kept in order, its x-content-type-options value
// is replaced by nosniff, and CORS headers plus vary Origin follow. With an allowed origin the
// route's own vary does not remain, while with a foreign one it becomes "Accept, Origin".
TEST(GatewayReply, RouteResponsesPassWithHeadersAddedInOrder) {
    auto route = [](const ApiRequest&) -> Result<HttpResponse> {
        HttpResponse r = json_response(429, R"({"error":"Too many attempts"})");
        r.headers.emplace_back("cache-control", "public, max-age=86400, immutable");
        r.headers.emplace_back("vary", "Accept");
        r.headers.emplace_back("x-content-type-options", "sniff");
        return r;
    };
    Outcome allowed = pass("GET", "/branding/x.webp", {{"origin", kApp}}, nullptr, route);
    EXPECT_EQ(allowed.response.status, 429);
    EXPECT_EQ(allowed.response.body, R"({"error":"Too many attempts"})");
    EXPECT_EQ(allowed.response.headers,
              (HeaderList{{"content-type", "application/json"},
                          {"cache-control", "public, max-age=86400, immutable"},
                          {"x-content-type-options", "nosniff"},
                          {"access-control-allow-origin", kApp},
                          {"vary", "Origin"},
                          {"access-control-allow-methods", "GET, PUT, POST, DELETE"},
                          {"access-control-allow-headers", "Authorization, Content-Type"}}));

    Outcome foreign = pass("GET", "/branding/x.webp", {{"origin", "https://evil.example"}}, nullptr, route);
    ASSERT_NE(foreign.response.header("vary"), nullptr);
    EXPECT_EQ(*foreign.response.header("vary"), "Accept, Origin")
        << "a route's own vary stays without an allowed origin, and Origin joins it";
    EXPECT_FALSE(has_cors(foreign.response));
    EXPECT_EQ(*foreign.response.header("cache-control"), "public, max-age=86400, immutable");
}

// With no cache-control from the route, the gateway supplies no-store.
TEST(GatewayReply, CacheControlDefaultsToNoStore) {
    Outcome out = pass("GET", {});
    ASSERT_NE(out.response.header("cache-control"), nullptr);
    EXPECT_EQ(*out.response.header("cache-control"), "no-store");
    EXPECT_EQ(*out.response.header("x-content-type-options"), "nosniff");
}

}  // namespace
}  // namespace bm
