#include "common/outbound_http.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/outbound_http_test_server.hpp"

namespace bm {
namespace {

using test::Framing;
using test::SeenRequest;
using test::StubHttpServer;
using test::StubReply;

// Records what the client hands to the sink.
struct Recorder {
    int heads = 0;
    OutboundResponse head;
    std::vector<std::string> chunks;
    std::string body() const {
        std::string out;
        for (const auto& c : chunks) out += c;
        return out;
    }
    OutboundSink sink() {
        return OutboundSink{
            [this](const OutboundResponse& h) {
                ++heads;
                head = h;
                return success();
            },
            [this](std::string_view c) {
                chunks.emplace_back(c);
                return success();
            },
        };
    }
};

OutboundRequest get(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    OutboundRequest r;
    r.url = url;
    r.timeout = timeout;
    return r;
}

StubReply reply_with(int status, std::vector<std::string> chunks, Framing framing = Framing::content_length) {
    StubReply r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Status";
    r.chunks = std::move(chunks);
    r.framing = framing;
    return r;
}

TEST(OutboundHttp, GetDeliversHeadThenBodyAndAddsNoHeadersOfItsOwn) {
    StubHttpServer server([](const SeenRequest&) { return reply_with(200, {"hello ", "world"}); });
    ASSERT_EQ(server.bind_errno(), 0);
    OutboundHttp client;
    Recorder rec;
    auto result = client.perform(get(server.base_url() + "/a/b?q=1"), rec.sink());
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->content_length, 11u);
    EXPECT_EQ(rec.heads, 1);
    EXPECT_EQ(rec.head.status, 200);
    EXPECT_EQ(rec.body(), "hello world");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/a/b?q=1");
    // Only Host: no user agent, no Accept, no encodings asked for.
    EXPECT_EQ(seen[0].header_names, std::vector<std::string>{"Host"});
}

TEST(OutboundHttp, DeclaredLengthFollowsTheBodyFraming) {
    const std::string big(100000, 'x');
    struct Case {
        const char* label;
        Framing framing;
        int status;
        std::vector<std::string> chunks;
        std::optional<std::uint64_t> declared;
    };
    const Case cases[] = {
        {"content length", Framing::content_length, 200, {"abc", "defg"}, 7},
        {"empty with length", Framing::content_length, 200, {}, 0},
        {"chunked", Framing::chunked, 200, {"abc", big, "z"}, std::nullopt},
        {"until close", Framing::until_close, 200, {"abc", big}, std::nullopt},
        {"no content", Framing::content_length, 204, {}, std::nullopt},
        {"error status keeps its length", Framing::content_length, 404, {"nope"}, 4},
    };
    for (const auto& c : cases) {
        StubHttpServer server([&](const SeenRequest&) { return reply_with(c.status, c.chunks, c.framing); });
        ASSERT_EQ(server.bind_errno(), 0);
        OutboundHttp client;
        Recorder rec;
        auto result = client.perform(get(server.base_url() + "/"), rec.sink());
        ASSERT_TRUE(result.ok()) << c.label << ": " << result.error().message;
        EXPECT_EQ(result->status, c.status) << c.label;
        EXPECT_EQ(result->content_length, c.declared) << c.label;
        EXPECT_EQ(rec.head.content_length, c.declared) << c.label;
        std::string expected;
        for (const auto& piece : c.chunks) expected += piece;
        EXPECT_EQ(rec.body(), expected) << c.label;
    }
}

TEST(OutboundHttp, RedirectIsReturnedNotFollowed) {
    StubHttpServer server([](const SeenRequest& req) {
        StubReply r = reply_with(302, {"moved"});
        r.reason = "Found";
        r.headers = {{"Location", "/elsewhere"}};
        if (req.target == "/elsewhere") r = reply_with(200, {"followed"});
        return r;
    });
    ASSERT_EQ(server.bind_errno(), 0);
    OutboundHttp client;
    Recorder rec;
    auto result = client.perform(get(server.base_url() + "/start"), rec.sink());
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->status, 302);
    EXPECT_EQ(rec.body(), "moved");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/start");
}

TEST(OutboundHttp, TimeOutCoversTheHeadAndTheWholeBody) {
    struct Case {
        const char* label;
        bool before_head;
        int expected_heads;
    };
    const Case cases[] = {{"no answer at all", true, 0}, {"body stalls after the first chunk", false, 1}};
    for (const auto& c : cases) {
        StubHttpServer server([&](const SeenRequest&) {
            StubReply r = reply_with(200, {"first", "second"});
            r.hang_before_head = c.before_head;
            r.hang_after_first_chunk = !c.before_head;
            return r;
        });
        ASSERT_EQ(server.bind_errno(), 0);
        OutboundHttp client;
        Recorder rec;
        auto result = client.perform(get(server.base_url() + "/", std::chrono::milliseconds(300)), rec.sink());
        ASSERT_FALSE(result.ok()) << c.label;
        EXPECT_EQ(result.error().message, "Timeout was reached") << c.label;
        EXPECT_EQ(rec.heads, c.expected_heads) << c.label;
    }
}

TEST(OutboundHttp, CredentialsInTheUrlTravelAsBasicAuthorization) {
    StubHttpServer server([](const SeenRequest&) { return reply_with(200, {"ok"}); });
    ASSERT_EQ(server.bind_errno(), 0);
    OutboundHttp client;
    Recorder rec;
    std::string url = "http://alice:s%3Acret%20pw@127.0.0.1:" + std::to_string(server.port()) + "/m";
    auto result = client.perform(get(url), rec.sink());
    ASSERT_TRUE(result.ok()) << result.error().message;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // base64("alice:s:cret pw")
    EXPECT_EQ(seen[0].headers["authorization"], "Basic YWxpY2U6czpjcmV0IHB3");
    EXPECT_EQ(seen[0].target, "/m");
}

TEST(OutboundHttp, FailureTextsCarryNeitherTheUrlNorItsCredentials) {
    // A port that was free a moment ago: nothing listens there any more.
    std::uint16_t port;
    {
        StubHttpServer gone([](const SeenRequest&) { return StubReply{}; });
        ASSERT_EQ(gone.bind_errno(), 0);
        port = gone.port();
    }
    OutboundHttp client;
    Recorder rec;
    const std::string urls[] = {
        "http://alice:hunter2@127.0.0.1:" + std::to_string(port) + "/secret-path",
        "http://alice:hunter2@127.0.0.1:99999/secret-path",
        "gopher://alice:hunter2@127.0.0.1/secret-path",
    };
    for (const auto& url : urls) {
        auto result = client.perform(get(url), rec.sink());
        ASSERT_FALSE(result.ok()) << url;
        const Failure& f = result.error();
        std::string all = f.message;
        for (const auto& c : f.causes) all += "\n" + c;
        EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
        EXPECT_EQ(all.find("alice"), std::string::npos) << all;
        EXPECT_EQ(all.find("secret-path"), std::string::npos) << all;
        EXPECT_FALSE(all.empty());
    }
    EXPECT_EQ(rec.heads, 0);
}

TEST(OutboundHttp, OnlyHttpAndHttpsAreSpoken) {
    StubHttpServer server([](const SeenRequest&) { return reply_with(200, {"ok"}); });
    ASSERT_EQ(server.bind_errno(), 0);
    std::string port = std::to_string(server.port());
    OutboundHttp client;
    Recorder rec;
    const std::string urls[] = {"file:///etc/hostname", "ftp://127.0.0.1:" + port + "/", "dict://127.0.0.1:" + port + "/",
                                "telnet://127.0.0.1:" + port + "/"};
    for (const auto& url : urls) {
        auto result = client.perform(get(url), rec.sink());
        ASSERT_FALSE(result.ok()) << url;
        EXPECT_EQ(result.error().message, "Unsupported protocol") << url;
    }
    EXPECT_EQ(rec.heads, 0);
    EXPECT_TRUE(rec.chunks.empty());
    EXPECT_EQ(server.connections(), 0u);
}

TEST(OutboundHttp, PostSendsTheCallersHeadersAndBodyOnly) {
    StubHttpServer server([](const SeenRequest&) { return reply_with(201, {"{}"}); });
    ASSERT_EQ(server.bind_errno(), 0);
    OutboundHttp client;
    Recorder rec;
    OutboundRequest req = get(server.base_url() + "/credentials");
    req.method = "POST";
    req.headers = {{"Authorization", "Bearer t0ken"}, {"Content-Type", "application/json"}};
    req.body = std::string(2 << 20, 'p');  // large enough that a client might otherwise ask to continue
    auto result = client.perform(req, rec.sink());
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->status, 201);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, req.body);
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer t0ken");
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_EQ(seen[0].headers.count("expect"), 0u);
    EXPECT_EQ(seen[0].headers.count("accept"), 0u);
}

TEST(OutboundHttp, MalformedMethodOrHeaderIsRefusedBeforeSending) {
    StubHttpServer server([](const SeenRequest&) { return reply_with(200, {"ok"}); });
    ASSERT_EQ(server.bind_errno(), 0);
    OutboundHttp client;
    Recorder rec;
    struct Case {
        const char* label;
        std::string method;
        std::pair<std::string, std::string> header;
        const char* expected;
    };
    const Case cases[] = {
        {"line break in value", "GET", {"X-A", "1\r\nX-Injected: yes"}, "Invalid request header"},
        {"colon in name", "GET", {"X:A", "1"}, "Invalid request header"},
        {"empty name", "GET", {"", "1"}, "Invalid request header"},
        {"space in method", "GET /x", {"X-A", "1"}, "Invalid request method"},
    };
    for (const auto& c : cases) {
        OutboundRequest req = get(server.base_url() + "/");
        req.method = c.method;
        req.headers = {c.header};
        auto result = client.perform(req, rec.sink());
        ASSERT_FALSE(result.ok()) << c.label;
        EXPECT_EQ(result.error().message, c.expected) << c.label;
    }
    EXPECT_EQ(server.connections(), 0u);
}

TEST(OutboundHttp, HttpsTrustsTheConfiguredRootsOnly) {
    test::TempDir ours, theirs;
    test::TlsFiles leaf = test::make_test_pki(ours.path());
    test::make_test_pki(theirs.path());
    StubHttpServer server([](const SeenRequest&) { return reply_with(200, {"secure"}); }, 0, leaf);
    ASSERT_EQ(server.bind_errno(), 0);
    OutboundHttp client;
    {
        test::ScopedEnv env("SSL_CERT_FILE", (ours.path() / "ca.pem").string());
        Recorder rec;
        auto result = client.perform(get(server.base_url() + "/k"), rec.sink());
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(rec.body(), "secure");
    }
    {
        test::ScopedEnv env("SSL_CERT_FILE", (theirs.path() / "ca.pem").string());
        test::ScopedEnv dir("SSL_CERT_DIR", theirs.path().string());
        Recorder rec;
        auto result = client.perform(get(server.base_url() + "/k"), rec.sink());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, "SSL peer certificate or SSH remote key was not OK");
        EXPECT_EQ(rec.heads, 0);
    }
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(OutboundHttp, AsynchronousRequestsCompleteOnThePool) {
    StubHttpServer server([](const SeenRequest& req) { return reply_with(200, {"echo " + req.target}); });
    ASSERT_EQ(server.bind_errno(), 0);
    OutboundHttp client(2);
    constexpr int kRequests = 5;
    std::vector<std::promise<std::pair<int, std::string>>> promises(kRequests);
    std::vector<std::shared_ptr<std::string>> bodies;
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> ran_elsewhere{true};
    for (int i = 0; i < kRequests; ++i) {
        auto body = std::make_shared<std::string>();
        bodies.push_back(body);
        OutboundSink sink{[](const OutboundResponse&) { return success(); },
                          [body](std::string_view c) {
                              body->append(c);
                              return success();
                          }};
        client.perform_async(get(server.base_url() + "/" + std::to_string(i)), sink,
                             [&, i, body](Result<OutboundResponse> r) {
                                 if (std::this_thread::get_id() == caller) ran_elsewhere = false;
                                 promises[i].set_value({r.ok() ? r->status : -1, *body});
                             });
    }
    for (int i = 0; i < kRequests; ++i) {
        auto [status, body] = promises[i].get_future().get();
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body, "echo /" + std::to_string(i));
    }
    EXPECT_TRUE(ran_elsewhere);
}

// A shutdown must not wait for a stalled party's time-out, and no completion may run after abort_requests.
TEST(OutboundHttp, AbortEndsRunningAndQueuedRequestsAndTheClientServesAgain) {
    StubHttpServer server([](const SeenRequest& req) {
        StubReply r = reply_with(200, {"fine"});
        r.hang_before_head = req.target == "/stall";
        return r;
    });
    ASSERT_EQ(server.bind_errno(), 0);
    OutboundHttp client(1);
    std::atomic<int> completions{0};
    std::vector<std::string> failures(2);
    for (int i = 0; i < 2; ++i)  // the second waits for the only thread
        client.perform_async(get(server.base_url() + "/stall", std::chrono::minutes(10)), OutboundSink{},
                             [&, i](Result<OutboundResponse> r) {
                                 failures[i] = r.ok() ? "" : r.error().message;
                                 ++completions;
                             });
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client.abort_requests();
    EXPECT_EQ(completions.load(), 2);
    for (const auto& f : failures) EXPECT_EQ(f, "Operation was aborted by an application callback");

    std::promise<int> again;
    client.perform_async(get(server.base_url() + "/after"), OutboundSink{},
                         [&](Result<OutboundResponse> r) { again.set_value(r.ok() ? r->status : -1); });
    EXPECT_EQ(again.get_future().get(), 200);
    EXPECT_EQ(completions.load(), 2);
}

TEST(OutboundHttp, StatusFailureNamesTheStatus) {
    struct Case {
        int status;
        const char* expected;
    };
    const Case cases[] = {
        {404, "HTTP status client error (404 Not Found)"},
        {418, "HTTP status client error (418)"},
        {503, "HTTP status server error (503 Service Unavailable)"},
        {302, "HTTP status error (302 Found)"},
    };
    for (const auto& c : cases) EXPECT_EQ(http_status_failure(c.status).message, c.expected);
}

TEST(OutboundHttp, SinkRefusalStopsTheTransferAndBecomesTheResult) {
    const std::string big(4 << 20, 'b');
    StubHttpServer server([&](const SeenRequest& req) {
        StubReply r = reply_with(req.target == "/missing" ? 404 : 200, {big.substr(0, 1000), big});
        return r;
    });
    ASSERT_EQ(server.bind_errno(), 0);
    OutboundHttp client;

    int chunk_calls = 0;
    OutboundSink refuse_head{
        [](const OutboundResponse& h) { return h.status == 200 ? success() : Status(Failure("Refused head")); },
        [&](std::string_view) {
            ++chunk_calls;
            return success();
        },
    };
    auto refused = client.perform(get(server.base_url() + "/missing"), refuse_head);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), Failure("Refused head"));
    EXPECT_EQ(chunk_calls, 0);

    std::size_t received = 0;
    OutboundSink refuse_body{
        [](const OutboundResponse&) { return success(); },
        [&](std::string_view c) {
            received += c.size();
            return received > 500 ? Status(Failure("Too much")) : success();
        },
    };
    auto stopped = client.perform(get(server.base_url() + "/big"), refuse_body);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, "Too much");
    EXPECT_LT(received, big.size());
}

}  // namespace
}  // namespace bm
