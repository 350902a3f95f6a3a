// The HTTP/2 transport under a handler of the test's own, driven by libcurl with prior knowledge on the plain
// road: body limits counted over every data frame, flow control while the handler reads, response framing.
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "h2_harness.hpp"
#include "net/http_server.hpp"
#include "runtime/runtime.hpp"

namespace bm {
namespace {

namespace asio = boost::asio;
using h2test::eventually;
using h2test::RawClient;
constexpr std::size_t kLimit = 5 * 1024 * 1024;

HttpResponse text(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("content-type", "text/plain");
    r.body = std::move(body);
    return r;
}

// Handlers that wait, on a timer or for a lock somebody else holds, and what became of them.
struct Waits {
    AsyncMutex lock;
    std::atomic<int> started{0};
    std::atomic<int> woke{0};    // timer waits that ended
    std::atomic<int> ran_on{0};  // handlers that went past their next wait
};
Waits g_waits;
std::string g_file;
std::string g_file_bytes;

asio::awaitable<HttpResponse> handle(HttpRequest& req) {
    const std::string_view path = req.path();
    if (path == "/wait-timer") {
        ++g_waits.started;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        ++g_waits.woke;
        t.expires_after(std::chrono::milliseconds(1));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        ++g_waits.ran_on;
        co_return text(200, "ran on");
    }
    if (path == "/wait-lock") {
        ++g_waits.started;
        auto guard = co_await g_waits.lock.lock();
        ++g_waits.ran_on;
        co_return text(200, "locked");
    }
    if (path == "/size") {
        auto body = co_await req.body->read_all(kLimit);
        if (!body) co_return text(400, body.error().message);
        co_return text(200, std::to_string(body->size()));
    }
    if (path == "/request") {
        const std::string* token = req.header("x-token");
        const std::string* host = req.header("host");
        co_return text(200, req.method + " " + req.target + " " + (req.h2 ? "h2" : "h1") + " " +
                                std::to_string(token ? token->size() : 0) + " " + (host ? *host : "-"));
    }
    if (path == "/headers") {
        HttpResponse r = text(200, "hello");
        r.headers.emplace_back("X-Mixed-Case", "kept");
        r.headers.emplace_back("connection", "close");
        r.headers.emplace_back("transfer-encoding", "chunked");
        r.headers.emplace_back("content-length", "999");
        r.headers.emplace_back("x-bad-value", "a\r\nb");
        co_return r;
    }
    if (path == "/none") co_return empty_response(204);
    if (path == "/file") {  // a body sent from a file, larger than every window and frame
        HttpResponse r = text(200, "");
        auto file = FileBody::open(g_file);
        if (!file) co_return text(500, file.error().message);
        r.file = std::move(*file);
        co_return r;
    }
    if (path == "/throw") throw std::runtime_error("handler fault");
    co_return text(404, "no");
}

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    long version = 0;
    std::string head;  // raw header lines, lower-cased names as received
    std::string body;
};

struct Upload {
    std::size_t left;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

std::size_t produce(char* buf, std::size_t size, std::size_t n, void* up) {
    auto* u = static_cast<Upload*>(up);
    const std::size_t len = std::min(size * n, u->left);
    std::fill(buf, buf + len, 'u');
    u->left -= len;
    return len;
}

class Http2Transport : public h2test::ServerOnLoopback {
protected:
    void SetUp() override { start(TransportLimits{}); }
    void start(const TransportLimits& limits) { ServerOnLoopback::start(handle, limits); }

    // One request on a connection of its own.
    Reply request(const std::string& target, const std::string& method = "GET", const std::string* body = nullptr,
                  Upload* streamed = nullptr, std::vector<std::string> headers = {}) {
        Reply r;
        CURL* c = curl_easy_init();
        const std::string url = "http://127.0.0.1:" + std::to_string(port_) + target;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.head);
        if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        else curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (body) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        }
        if (streamed) {  // no declared length: the limit is found only while counting the frames
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, produce);
            curl_easy_setopt(c, CURLOPT_READDATA, streamed);
        }
        curl_slist* list = nullptr;
        for (auto& h : headers) list = curl_slist_append(list, h.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
        r.code = curl_easy_perform(c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
        curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.version);
        curl_slist_free_all(list);
        curl_easy_cleanup(c);
        return r;
    }
};

TEST_F(Http2Transport, ResetStreamStopsItsHandlerAtTheNextWait) {
    // Waiting on a timer: the wait ends at the reset, and the handler goes no further.
    {
        g_waits.started = g_waits.woke = g_waits.ran_on = 0;
        RawClient client(port_);
        client.get(1, "/wait-timer");
        ASSERT_TRUE(eventually([] { return g_waits.started == 1; }));
        client.reset(1);
        ASSERT_TRUE(eventually([] { return g_waits.woke == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(g_waits.ran_on, 0);
    }
    // Waiting for a lock somebody holds: the handler leaves the queue, and the lock is not lost.
    {
        g_waits.started = g_waits.ran_on = 0;
        std::atomic<bool> held{false}, release{false};
        asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
            auto guard = co_await g_waits.lock.lock();
            held = true;
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (!release) {
                t.expires_after(std::chrono::milliseconds(5));
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }, [](std::exception_ptr) {});
        ASSERT_TRUE(eventually([&] { return held.load(); }));
        RawClient client(port_);
        client.get(1, "/wait-lock");
        ASSERT_TRUE(eventually([] { return g_waits.lock.waiting() == 1; }));
        client.reset(1);
        ASSERT_TRUE(eventually([] { return g_waits.lock.waiting() == 0; }));
        release = true;
        Reply r = request("/wait-lock");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(g_waits.ran_on, 1);  // only the request that was not reset
    }
}

TEST_F(Http2Transport, BodyLimitCountsEveryDataFrame) {
    struct Case {
        const char* name;
        std::size_t size;
        bool declared;  // content-length sent, or the length known only at the end
        long status;
        std::string body;
    };
    const Case cases[] = {
        {"empty", 0, true, 200, "0"},
        {"one window's worth and more", 700 * 1024, true, 200, std::to_string(700 * 1024)},
        {"exactly the limit", kLimit, true, 200, std::to_string(kLimit)},
        {"one byte over", kLimit + 1, true, 400, std::string(kBodyTooLarge)},
        {"exactly the limit, length unknown", kLimit, false, 200, std::to_string(kLimit)},
        {"one byte over, length unknown", kLimit + 1, false, 400, std::string(kBodyTooLarge)},
    };
    for (const auto& c : cases) {
        Reply r;
        if (c.declared) {
            const std::string body(c.size, 'b');
            r = request("/size", "POST", &body);
        } else {
            Upload up{c.size};
            r = request("/size", "POST", nullptr, &up, {"Content-Length:"});
        }
        EXPECT_EQ(r.code, CURLE_OK) << c.name;
        EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
}

TEST_F(Http2Transport, RequestReachesTheHandlerAsOnHttp1) {
    const std::string token(12000, 't');
    Reply r = request("/request?a=1&b=2", "PUT", nullptr, nullptr, {"x-token: " + token});
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "PUT /request?a=1&b=2 h2 12000 127.0.0.1:" + std::to_string(port_));
}

TEST_F(Http2Transport, ResponseFraming) {
    g_file = ::testing::TempDir() + "h2_file_body.bin";
    g_file_bytes.clear();
    for (int i = 0; i < 300001; ++i) g_file_bytes += static_cast<char>('a' + i % 26);
    std::ofstream(g_file, std::ios::binary) << g_file_bytes;
    struct Case {
        const char* name;
        std::string target;
        std::string method;
        long status;
        std::string body;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"names lower-cased, connection-specific and unsafe headers dropped, own length", "/headers", "GET", 200,
         "hello", {"x-mixed-case: kept\r\n", "content-length: 5\r\n"},
         {"connection:", "transfer-encoding:", "999", "x-bad-value"}},
        {"HEAD keeps the length, sends no body", "/headers", "HEAD", 200, "", {"content-length: 5\r\n"}, {}},
        {"204 has no length", "/none", "GET", 204, "", {}, {"content-length"}},
        {"handler fault costs one request", "/throw", "GET", 500, "Internal server error", {}, {}},
        {"a file body arrives whole", "/file", "GET", 200, g_file_bytes, {"content-length: 300001\r\n"}, {}},
        {"HEAD of a file: its length, no body", "/file", "HEAD", 200, "", {"content-length: 300001\r\n"}, {}},
    };
    for (const auto& c : cases) {
        Reply r = request(c.target, c.method);
        EXPECT_EQ(r.code, CURLE_OK) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        for (auto& p : c.present) EXPECT_NE(r.head.find(p), std::string::npos) << c.name << ": " << p << "\n" << r.head;
        for (auto& a : c.absent) EXPECT_EQ(r.head.find(a), std::string::npos) << c.name << ": " << a << "\n" << r.head;
    }
    // The connection-level failure of one handler leaves the server serving.
    EXPECT_EQ(request("/none").status, 204);
}

TEST_F(Http2Transport, FileGoesOutInSensiblePiecesHoweverSlowlyTheWindowOpens) {
    // A window opened a few bytes at a time must not cost a file read (and a frame) per few bytes: the server
    // waits for room for a sensible piece (16 KiB, less only for the file's end or a peer whose own window setting
    // is small).
    g_file = ::testing::TempDir() + "h2_file_pieces.bin";
    std::ofstream(g_file, std::ios::binary) << std::string(100000, 'f');
    struct Case {
        const char* name;
        std::uint32_t window_setting;
        std::uint32_t increment;
        std::size_t smallest;  // every DATA frame but the last at least this
    };
    const Case cases[] = {
        {"default window, 500 bytes at a time", 65535, 500, 16384},
        {"window setting 0, 200 bytes at a time", 0, 200, 1024},
    };
    for (const auto& c : cases) {
        RawClient client(port_, {{4, c.window_setting}});
        client.get(1, "/file");
        std::size_t got = 0;
        std::vector<std::size_t> frames;
        bool ended = false;
        for (int round = 0; round < 2000 && !ended; ++round) {
            while (auto f = client.read(std::chrono::milliseconds(round == 0 ? 500 : 20))) {
                if (f->type != 0 || f->stream != 1) continue;
                got += f->payload.size();
                frames.push_back(f->payload.size());
                if (f->flags & 1) ended = true;
            }
            for (int i = 0; i < 20 && !ended; ++i) {
                client.window_update(1, c.increment);
                client.window_update(0, c.increment);
            }
        }
        ASSERT_TRUE(ended) << c.name << ": " << got << " bytes in " << frames.size() << " frames";
        EXPECT_EQ(got, 100000u) << c.name;
        for (std::size_t i = 0; i + 1 < frames.size(); ++i)
            EXPECT_GE(frames[i], c.smallest) << c.name << ": frame " << i << " of " << frames.size();
    }
}

TEST_F(Http2Transport, WindowOpenedByteByByteForAWaitingFileIsCut) {
    g_file = ::testing::TempDir() + "h2_file_bytes.bin";
    std::ofstream(g_file, std::ios::binary) << std::string(100000, 'f');
    RawClient client(port_, {{4, 0}});
    client.get(1, "/file");
    std::optional<std::uint32_t> goaway;
    for (int i = 0; i < 3000 && !goaway; ++i) {
        client.window_update(1, 1);
        if (i % 100 != 99) continue;
        while (auto f = client.read(std::chrono::milliseconds(5)))
            if (f->type == 7) goaway = static_cast<std::uint8_t>(f->payload[7]);
    }
    while (!goaway) {
        auto f = client.read(std::chrono::milliseconds(2000));
        if (!f) break;
        if (f->type == 7) goaway = static_cast<std::uint8_t>(f->payload[7]);
    }
    EXPECT_EQ(goaway, 11u);  // ENHANCE_YOUR_CALM
}

// One connection in all: whether the open one gives way to a newcomer shows whether it counts as idle.
class Http2OneConnection : public Http2Transport {
protected:
    void SetUp() override {
        TransportLimits l;
        l.max_connections = 1;
        l.max_per_peer = 1;
        start(l);
    }
};

TEST_F(Http2OneConnection, AConnectionStillSendingAResponseIsBusy) {
    g_file = ::testing::TempDir() + "h2_file_busy.bin";
    std::ofstream(g_file, std::ios::binary) << std::string(100000, 'f');
    RawClient client(port_, {{4, 0}});  // no stream window: the file waits
    client.get(1, "/file");
    bool headers = false;
    while (auto f = client.read(std::chrono::milliseconds(2000)))
        if ((headers = f->type == 1 && f->stream == 1)) break;
    ASSERT_TRUE(headers);
    // The handler has returned, the file is not sent: a newcomer is refused, and the connection gets no GOAWAY.
    EXPECT_NE(request("/any").code, CURLE_OK);
    while (auto f = client.read(std::chrono::milliseconds(300))) EXPECT_NE(f->type, 7) << "GOAWAY while sending";
    // The file sent whole, the connection is idle and gives way.
    client.window_update(1, 100000);
    client.window_update(0, 100000);
    std::size_t got = 0;
    bool ended = false;
    while (!ended) {
        auto f = client.read(std::chrono::milliseconds(2000));
        ASSERT_TRUE(f) << got;
        if (f->type != 0 || f->stream != 1) continue;
        got += f->payload.size();
        ended = f->flags & 1;
    }
    EXPECT_EQ(got, 100000u);
    EXPECT_EQ(request("/any").code, CURLE_OK);
    std::optional<std::uint32_t> goaway;
    while (auto f = client.read(std::chrono::milliseconds(1000)))
        if (f->type == 7) goaway = static_cast<std::uint8_t>(f->payload[7]);
    EXPECT_EQ(goaway, 0u);  // NO_ERROR: ended as the stop ends an idle connection
}

}  // namespace
}  // namespace bm
