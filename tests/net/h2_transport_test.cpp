// The HTTP/2 transport under a handler of the test's own, driven by libcurl with prior knowledge on the plain
// road: body limits counted over every data frame, flow control while the handler reads, response framing.
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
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
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/http_server.hpp"
#include "net/internal/h2_session.hpp"
#include "runtime/runtime.hpp"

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
    if (path.starts_with("/body/")) co_return text(200, std::string(std::stoul(std::string(path.substr(6))), 'b'));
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
    void SetUp() override { start(TransportLimits{}); }
    void start(const TransportLimits& limits) {
        const auto host = asio::ip::make_address("127.0.0.1");
        auto fd = open_listener(host, 0);
        ASSERT_TRUE(fd.ok());
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ASSERT_EQ(::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        server_ = std::make_unique<HttpServer>(io_, handle, nullptr, limits);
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

// A raw HTTP/2 client: the preface, then frames as the test writes them (responses are left unread).
class RawClient {
public:
    // `settings`: (identifier, value) pairs of the client's SETTINGS frame.
    // `receive_buffer`: the socket's receive buffer, set before the connection's window is agreed (0: the default).
    explicit RawClient(std::uint16_t port, std::vector<std::pair<std::uint16_t, std::uint32_t>> settings = {},
                       int receive_buffer = 0)
        : sock_(io_) {
        sock_.open(asio::ip::tcp::v4());
        if (receive_buffer)
            ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sock_.connect({asio::ip::make_address("127.0.0.1"), port});
        std::string payload;
        for (auto [id, value] : settings) payload += be(id, 2) + be(value, 4);
        send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, payload));
    }
    // A GET of `path` on `stream`, the whole request in one HEADERS frame.
    void get(std::uint32_t stream, const std::string& path) {
        std::string block;
        for (auto [n, v] : {std::pair<std::string, std::string>{":method", "GET"}, {":scheme", "http"},
                            {":path", path}, {":authority", "a"}}) {
            block += '\0';  // a literal without indexing, new name
            block += static_cast<char>(n.size()) + n + static_cast<char>(v.size()) + v;
        }
        send(frame(1, 0x1 | 0x4, stream, block));
    }
    void reset(std::uint32_t stream) { send(frame(3, 0, stream, std::string("\0\0\0\x08", 4))); }  // CANCEL
    void window_update(std::uint32_t stream, std::uint32_t increment) { send(frame(8, 0, stream, be(increment, 4))); }
    // The DATA bytes of `stream` until it ends, opening both windows by what arrives and waiting `pace` between
    // frames; nothing when the stream does not end.
    std::optional<std::size_t> take_body(std::uint32_t stream, std::chrono::milliseconds pace = {}) {
        std::size_t got = 0;
        while (auto f = read(std::chrono::milliseconds(5000))) {
            if (f->type != 0 || f->stream != stream) continue;
            got += f->payload.size();
            if (f->flags & 1) return got;
            if (f->payload.empty()) continue;
            window_update(stream, static_cast<std::uint32_t>(f->payload.size()));
            window_update(0, static_cast<std::uint32_t>(f->payload.size()));
            std::this_thread::sleep_for(pace);
        }
        return std::nullopt;
    }

    struct Frame {
        std::uint8_t type;
        std::uint8_t flags;
        std::uint32_t stream;
        std::string payload;
    };
    // The next frame; nothing when none came within `wait` or the server closed the connection. SETTINGS are
    // acknowledged.
    std::optional<Frame> read(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (buf_.size() >= 9) {
                const std::size_t n = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
                if (buf_.size() >= 9 + n) {
                    Frame f{byte(3), byte(4),
                            (std::uint32_t{byte(5)} << 24 | std::uint32_t{byte(6)} << 16 |
                             std::uint32_t{byte(7)} << 8 | byte(8)) & 0x7FFFFFFFu,
                            buf_.substr(9, n)};
                    buf_.erase(0, 9 + n);
                    if (f.type == 4 && !(f.flags & 1)) send(frame(4, 1, 0, ""));
                    return f;
                }
            }
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
            timeval tv{};
            tv.tv_usec = static_cast<suseconds_t>(
                std::max<long long>(1000, std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
            ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            // Asio's blocking read would wait past the time-out; the socket's own call returns at it.
            char chunk[65536];
            const ssize_t got = ::recv(sock_.native_handle(), chunk, sizeof chunk, 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (got <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    static std::string be(std::uint32_t v, int bytes) {
        std::string out;
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
        return out;
    }
    std::uint8_t byte(std::size_t i) const { return static_cast<std::uint8_t>(buf_[i]); }

    static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
        std::string f;
        const std::size_t n = payload.size();
        f += static_cast<char>(n >> 16);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
        f += static_cast<char>(type);
        f += static_cast<char>(flags);
        for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
        return f + payload;
    }
    void send(const std::string& bytes) { asio::write(sock_, asio::buffer(bytes)); }

    asio::io_context io_;
    asio::ip::tcp::socket sock_;
    std::string buf_;
};

// Polls `done` for up to five seconds.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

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

TEST_F(Http2Transport, AnIdleConnectionGivesBackItsWriteBuffer) {
    // Large windows and a small receive buffer: the server gathers its largest writes, and one waits for the
    // client, holding its buffer.
    constexpr std::size_t kBody = 2 * 1024 * 1024;
    const std::string path = "/body/" + std::to_string(kBody);
    const std::size_t before = net::h2::write_buffers_ForTest();
    RawClient client(port_, {{4, 4u << 20}}, 4096);
    client.window_update(0, 4u << 20);
    client.get(1, path);
    ASSERT_TRUE(eventually([&] { return net::h2::write_buffers_ForTest() >= before + 64 * 1024; }));
    EXPECT_EQ(client.take_body(1), kBody);
    // Sent whole, the connection waits for its next request with no more than a small buffer, and serves again.
    EXPECT_TRUE(eventually([&] { return net::h2::write_buffers_ForTest() <= before + 16 * 1024; }));
    client.window_update(0, 4u << 20);
    client.get(3, path);
    EXPECT_EQ(client.take_body(3), kBody);
    EXPECT_TRUE(eventually([&] { return net::h2::write_buffers_ForTest() <= before + 16 * 1024; }));
}

// A short paused write's time, so that a peer taking nothing is cut within the test.
class Http2PausedPeers : public Http2Transport {
protected:
    static constexpr auto kPaused = std::chrono::milliseconds(500);
    void SetUp() override {
        TransportLimits l;
        l.h2_paused_write_timeout = kPaused;
        start(l);
    }
};

TEST_F(Http2PausedPeers, APeerThatTakesNothingIsCutWhereverItsBytesWait) {
    struct Case {
        const char* name;
        int receive_buffer;
        std::size_t body;
        std::optional<std::chrono::milliseconds> pace;  // between frames taken; none: never reads
    };
    const Case cases[] = {
        // The kernel's buffers hide these: the server's writes all went out at once.
        {"never reads, its bytes wait in the server's socket", 4096, 256 * 1024, std::nullopt},
        {"never reads, its bytes wait behind the connection window", 1 << 20, 256 * 1024, std::nullopt},
        // Kept: each takes something well within the time.
        {"takes its bytes slowly", 4096, 128 * 1024, std::chrono::milliseconds(100)},
        {"takes its answer, then has nothing owed", 0, 1000, std::chrono::milliseconds(0)},
    };
    for (const auto& c : cases) {
        RawClient client(port_, {}, c.receive_buffer);
        client.get(1, "/body/" + std::to_string(c.body));
        ASSERT_TRUE(eventually([&] { return server_->open_connections() == 1; })) << c.name;
        if (!c.pace) {
            // Closed long before the idle time (GOAWAY ENHANCE_YOUR_CALM, which a client acknowledging the
            // server's settings only now may lose to the closed socket's reset).
            EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; })) << c.name;
            continue;
        }
        EXPECT_EQ(client.take_body(1, *c.pace), c.body) << c.name;
        std::this_thread::sleep_for(3 * kPaused);
        EXPECT_EQ(server_->open_connections(), 1u) << c.name;
        client.get(3, "/body/10");
        EXPECT_EQ(client.take_body(3), 10u) << c.name;
    }
}

}  // namespace
}  // namespace bm
