#pragma once
// A tiny HTTP/1.1 stand-in server on 127.0.0.1 for tests of outbound requests, plain or TLS, plus a throw-away
// certificate authority for the TLS case. One connection at a time, one request per connection.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bm::test {

enum class Framing {
    content_length,  // Content-Length: the sum of the chunks (or `declared_length`)
    chunked,         // Transfer-Encoding: chunked, one HTTP chunk per element of `chunks`
    until_close,     // no length at all: the body ends when the connection closes
};

struct StubReply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> chunks;           // the body, written piece by piece
    Framing framing = Framing::content_length;
    std::optional<std::uint64_t> declared_length;  // a Content-Length that differs from the body
    bool hang_before_head = false;             // read the request, then send nothing until the server stops
    bool hang_after_first_chunk = false;       // send the head and the first chunk, then stall
};

struct SeenRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::vector<std::string> header_names;       // as sent, in order
    std::string body;
};

struct TlsFiles {
    std::filesystem::path cert;  // leaf certificate (PEM)
    std::filesystem::path key;   // leaf private key (PEM)
};

class StubHttpServer {
public:
    using Handler = std::function<StubReply(const SeenRequest&)>;

    // Port 0 picks a free port. A server that could not bind reports it through bind_errno().
    explicit StubHttpServer(Handler handler, std::uint16_t port = 0, std::optional<TlsFiles> tls = std::nullopt);
    ~StubHttpServer();
    StubHttpServer(const StubHttpServer&) = delete;
    StubHttpServer& operator=(const StubHttpServer&) = delete;

    int bind_errno() const { return bind_errno_; }
    std::uint16_t port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:PORT" or "https://localhost:PORT"

    std::vector<SeenRequest> requests() const;
    std::size_t connections() const { return connections_.load(); }
    std::uint64_t body_bytes_written() const { return body_bytes_written_.load(); }

private:
    void serve();
    void handle(int fd);

    Handler handler_;
    std::optional<TlsFiles> tls_files_;
    void* ssl_ctx_ = nullptr;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    int bind_errno_ = 0;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::uint64_t> body_bytes_written_{0};
    mutable std::mutex mutex_;
    std::vector<SeenRequest> requests_;
    std::thread thread_;
};

// A new certificate authority and a leaf for "localhost" and 127.0.0.1 signed by it, written as PEM files into
// `dir`: "ca.pem", "leaf.pem", "leaf.key". Returns the leaf's files; the CA is `dir / "ca.pem"`.
TlsFiles make_test_pki(const std::filesystem::path& dir);

// A fresh empty folder under the system's temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object and restores the previous state.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace bm::test
