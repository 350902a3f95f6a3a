/*
 * Tests for the size-limited body reader, first alone and then over the wire against a stub HTTP
 * server. `LimitedBody` judges the response head with `on_head`, takes body pieces with `on_chunk`
 * until their total would pass the limit, and hands the body over with `take`. `read_limited_body`
 * and `read_limited_body_async` drive it through an `OutboundHttp` client. Every refusal is one of
 * two fixed failures: the download failed, or it exceeds the limit.
 */
#include "update/limited_body.hpp"

#include <future>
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

const Failure kFailed{"Download failed"};
const Failure kTooLong{"Download exceeds limit"};

TEST(LimitedBody, HeadIsJudgedBeforeAnyBodyByte) {
    struct Case {
        int status;
        std::optional<std::uint64_t> length;
        std::optional<Failure> expected;
        // When set, only this status passes, so a 200 fails against 201 and a 204 fails even with
        // a zero length.
        std::optional<int> only = std::nullopt;  // the one status the reader accepts, when it names one
    };
    // Any 2xx passes by default; 1xx, 3xx, 4xx, 5xx and 0 fail. The status is judged before the
    // length, so {404, 11} is a plain failure, not an over-limit one, while {200, 11} against a
    // limit of 10 is over the limit.
    const Case cases[] = {
        {200, std::nullopt, std::nullopt}, {200, 10, std::nullopt},     {299, 0, std::nullopt},
        {204, std::nullopt, std::nullopt}, {200, 11, kTooLong},         {199, std::nullopt, kFailed},
        {300, std::nullopt, kFailed},      {302, 0, kFailed},           {404, 11, kFailed},
        {500, 2, kFailed},                 {0, std::nullopt, kFailed},
        {201, std::nullopt, std::nullopt, 201}, {201, 10, std::nullopt, 201}, {201, 11, kTooLong, 201},
        {200, std::nullopt, kFailed, 201},      {204, 0, kFailed, 201},       {500, std::nullopt, kFailed, 201},
    };
    for (const auto& c : cases) {
        LimitedBody reader(10, c.only);
        Status st = reader.on_head(OutboundResponse{c.status, c.length});
        if (c.expected) {
            ASSERT_FALSE(st.ok()) << c.status;
            EXPECT_EQ(st.error(), *c.expected) << c.status;
        } else {
            EXPECT_TRUE(st.ok()) << c.status;
        }
    }
}

TEST(LimitedBody, ChunksAreAcceptedUpToExactlyTheLimit) {
    struct Case {
        const char* label;
        std::size_t limit;
        std::vector<std::size_t> chunks;
        // Chunks before the refusal count, even empty ones; in {3, 0, 7} all three pass, total 10.
        std::size_t accepted;  // chunks taken before the first refusal
    };
    const Case cases[] = {
        {"exactly the limit in one chunk", 10, {10}, 1},
        {"exactly the limit in pieces", 10, {3, 0, 7}, 3},
        {"one byte over in one chunk", 10, {11}, 0},
        {"one byte over in the last chunk", 10, {4, 6, 1}, 2},
        {"zero limit, one byte", 0, {1}, 0},
    };
    for (const auto& c : cases) {
        LimitedBody reader(c.limit);
        std::string expected;
        std::size_t accepted = 0;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            // Each chunk gets its own letter, so `take` shows which chunks were kept.
            std::string chunk(c.chunks[i], static_cast<char>('a' + i));
            Status st = reader.on_chunk(chunk);
            // A refused chunk is not added: in {4, 6, 1} the total reaches 10, the 1 is refused
            // and "aaaabbbbbb" remains.
            if (!st.ok()) {
                EXPECT_EQ(st.error(), kTooLong) << c.label;
                break;
            }
            expected += chunk;
            ++accepted;
        }
        EXPECT_EQ(accepted, c.accepted) << c.label;
        EXPECT_EQ(reader.take(), expected) << c.label;
    }
}

TEST(LimitedBody, AHugeChunkCannotWrapTheCount) {
    LimitedBody reader(10);
    ASSERT_TRUE(reader.on_chunk("12345").ok());
    static const char byte = 'x';
    // Only the length of a refused chunk is looked at, so the view's bytes are never touched.
    std::string_view huge(&byte, static_cast<std::size_t>(-1) - 2);
    Status st = reader.on_chunk(huge);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), kTooLong);
    // The refused chunk leaves the earlier bytes untouched.
    EXPECT_EQ(reader.take(), "12345");
}

StubReply reply(int status, std::vector<std::string> chunks, Framing framing,
                std::optional<std::uint64_t> declared = std::nullopt) {
    StubReply r;
    r.status = status;
    r.reason = "Reason";
    r.chunks = std::move(chunks);
    r.framing = framing;
    r.declared_length = declared;
    return r;
}

TEST(ReadLimitedBody, OverTheWire) {
    constexpr std::size_t kLimit = 16384;
    const std::string full(kLimit, 'k');
    const std::string half(kLimit / 2, 'h');
    struct Case {
        const char* label;
        StubReply reply;
        std::optional<std::string> body;  // expected body, or nothing when `failure` applies
        std::optional<Failure> failure;
    };
    // Each framing is tried at exactly the limit and one byte over. A declared length over the
    // limit fails from the head even though the body sent is short. A 302 fails rather than being
    // followed, and 204 or an empty 200 yields an empty body.
    const Case cases[] = {
        {"exactly the limit, no length", reply(200, {half, half}, Framing::until_close), half + half, {}},
        {"exactly the limit, declared", reply(200, {full}, Framing::content_length), full, {}},
        {"exactly the limit, chunked", reply(200, {half, half}, Framing::chunked), half + half, {}},
        {"one over, chunked", reply(200, {full, "x"}, Framing::chunked), {}, kTooLong},
        {"one over, no length", reply(200, {half, half, "x"}, Framing::until_close), {}, kTooLong},
        {"one over, declared", reply(200, {full, "x"}, Framing::content_length), {}, kTooLong},
        {"declared over the limit, body short", reply(200, {"{}"}, Framing::content_length, kLimit + 1), {}, kTooLong},
        {"not found with a JSON body", reply(404, {"{\"error\":\"no\"}"}, Framing::content_length), {}, kFailed},
        {"redirect is not followed", reply(302, {}, Framing::content_length), {}, kFailed},
        {"server error, chunked", reply(503, {"busy"}, Framing::chunked), {}, kFailed},
        {"no content", reply(204, {}, Framing::content_length), std::string(), {}},
        {"ok and empty", reply(200, {}, Framing::content_length), std::string(), {}},
    };
    OutboundHttp client;
    for (const auto& c : cases) {
        // A fresh server per case, so no connection or reply carries over between cases.
        StubHttpServer server([&](const SeenRequest&) { return c.reply; });
        ASSERT_EQ(server.bind_errno(), 0);
        OutboundRequest req;
        req.url = server.base_url() + "/.well-known/jwks.json";
        req.timeout = std::chrono::seconds(10);
        Result<std::string> result = read_limited_body(client, req, kLimit);
        if (c.failure) {
            ASSERT_FALSE(result.ok()) << c.label;
            EXPECT_EQ(result.error(), *c.failure) << c.label;
        } else {
            ASSERT_TRUE(result.ok()) << c.label << ": " << result.error().message;
            EXPECT_EQ(*result, *c.body) << c.label;
        }
    }
}

TEST(ReadLimitedBody, TransportFailureWhileReadingIsTheClientsError) {
    StubHttpServer server([](const SeenRequest&) {
        StubReply r = reply(200, {"partial", "rest"}, Framing::content_length);
        // The server stops after "partial", so the client's time-out is reached partway through
        // the declared body.
        r.hang_after_first_chunk = true;
        return r;
    });
    ASSERT_EQ(server.bind_errno(), 0);
    OutboundHttp client;
    OutboundRequest req;
    req.url = server.base_url() + "/";
    req.timeout = std::chrono::milliseconds(300);
    Result<std::string> result = read_limited_body(client, req, 1024);
    ASSERT_FALSE(result.ok());
    // A transport error passes through as the client's own message instead of being turned into
    // "Download failed".
    EXPECT_EQ(result.error().message, "Timeout was reached");
}

TEST(ReadLimitedBody, AsynchronousFormGivesTheSameAnswers) {
    StubHttpServer server([](const SeenRequest& req) {
        if (req.target == "/big") return reply(200, {std::string(33, 'b')}, Framing::chunked);
        return reply(200, {"{\"keys\":[]}"}, Framing::content_length);
    });
    ASSERT_EQ(server.bind_errno(), 0);
    // One client serves both fetches in turn.
    OutboundHttp client(2);
    auto fetch = [&](const std::string& path) {
        std::promise<Result<std::string>> promise;
        OutboundRequest req;
        req.url = server.base_url() + path;
        // The callback captures the promise by reference; this is sound only because `get` below
        // waits for it before the lambda returns.
        read_limited_body_async(client, req, 32,
                                [&](Result<std::string> r) { promise.set_value(std::move(r)); });
        return promise.get_future().get();
    };
    Result<std::string> ok = fetch("/small");
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(*ok, "{\"keys\":[]}");
    // 33 bytes against a limit of 32 is refused, as in the synchronous form.
    Result<std::string> big = fetch("/big");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), kTooLong);
}

}  // namespace
}  // namespace bm
