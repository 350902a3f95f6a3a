// The HTTP/2 transport under a handler of the test's own, driven by libcurl with prior knowledge on the plain
// road: body limits counted over every data frame, flow control while the handler reads, response framing.
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "net/http_server.hpp"

namespace bm {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kLimit = 5 * 1024 * 1024;

HttpResponse text(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("content-type", "text/plain");
    r.body = std::move(body);
    return r;
}

asio::awaitable<HttpResponse> handle(HttpRequest& req) {
    const std::string_view path = req.path();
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

class Http2Transport : public ::testing::Test {
protected:
    void SetUp() override {
        const auto host = asio::ip::make_address("127.0.0.1");
        auto fd = open_listener(host, 0);
        ASSERT_TRUE(fd.ok());
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ASSERT_EQ(::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        server_ = std::make_unique<HttpServer>(io_, handle, nullptr);
        ASSERT_TRUE(server_->adopt(*fd, host).ok());
        asio::co_spawn(server_->executor(), server_->run(), [this](std::exception_ptr) {
            stopped_ = true;
            io_.stop();
        });
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        if (server_) server_->request_stop(std::chrono::milliseconds(2000));
        for (auto& t : threads_) t.join();  // run() returns once the server has stopped
        EXPECT_TRUE(stopped_);
    }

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

    asio::io_context io_;
    std::unique_ptr<HttpServer> server_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
};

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

}  // namespace
}  // namespace bm
