#include "common/outbound_http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace bm::test {

namespace {

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// One accepted connection, plain or TLS.
class Conn {
public:
    Conn(int fd, SSL_CTX* ctx) : fd_(fd) {
        if (ctx) {
            ssl_ = SSL_new(ctx);
            SSL_set_fd(ssl_, fd);
            if (SSL_accept(ssl_) != 1) ok_ = false;
        }
    }
    ~Conn() {
        if (ssl_) {
            if (ok_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }

    long read_some(char* buf, std::size_t n) {
        if (ssl_) {
            int r = SSL_read(ssl_, buf, static_cast<int>(n));
            if (r <= 0) ok_ = false;
            return r;
        }
        ssize_t r = ::recv(fd_, buf, n, 0);
        return static_cast<long>(r);
    }

    bool write_all(std::string_view data) {
        while (!data.empty()) {
            long w;
            if (ssl_) {
                int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
                if (r <= 0) { ok_ = false; return false; }
                w = r;
            } else {
                ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                w = static_cast<long>(r);
            }
            data.remove_prefix(static_cast<std::size_t>(w));
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    bool ok_ = true;
};

std::optional<SeenRequest> read_request(Conn& conn) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > (1u << 20)) return std::nullopt;
        long r = conn.read_some(buf, sizeof buf);
        if (r <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(r));
    }
    SeenRequest req;
    std::string head = data.substr(0, head_end);
    std::string rest = data.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.header_names.push_back(name);
        req.headers[lower(name)] = value;
    }
    std::size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
    while (rest.size() < length) {
        long r = conn.read_some(buf, sizeof buf);
        if (r <= 0) return std::nullopt;
        rest.append(buf, static_cast<std::size_t>(r));
    }
    req.body = rest.substr(0, length);
    return req;
}

// Waits until the server stops or the client goes away.
void stall(int client_fd, int stop_fd) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {client_fd, POLLIN, 0}};
    while (true) {
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return;
        if (fds[0].revents) return;
        if (fds[1].revents) {
            char c;
            ssize_t n = ::recv(client_fd, &c, 1, MSG_PEEK);
            if (n <= 0) return;  // closed by the client
            // Unexpected bytes: keep waiting without spinning by consuming them.
            (void)::recv(client_fd, &c, 1, 0);
        }
    }
}

std::string chunk_frame(const std::string& chunk) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    return size + chunk + "\r\n";
}

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key generation");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    if (!issuer) {
        add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert, cert, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert, signer, NID_basic_constraints, "CA:FALSE");
        add_ext(cert, signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        add_ext(cert, signer, NID_subject_key_identifier, "hash");
        add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "signing");
    return cert;
}

void write_cert(const std::filesystem::path& path, X509* cert) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    check(bio != nullptr, "open certificate file");
    check(PEM_write_bio_X509(bio, cert) == 1, "write certificate");
    BIO_free(bio);
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    check(bio != nullptr, "open key file");
    check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    BIO_free(bio);
}

}  // namespace

StubHttpServer::StubHttpServer(Handler handler, std::uint16_t port, std::optional<TlsFiles> tls)
    : handler_(std::move(handler)), tls_files_(std::move(tls)) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that aborts mid-body must not kill the test
    if (tls_files_) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(ctx, tls_files_->cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls_files_->key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("stub server: cannot load TLS files");
        ssl_ctx_ = ctx;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        bind_errno_ = errno;
        return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
}

StubHttpServer::~StubHttpServer() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string StubHttpServer::base_url() const {
    return std::string(tls_files_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<SeenRequest> StubHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void StubHttpServer::serve() {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    while (true) {
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || fds[0].revents) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        timeval tv{10, 0};  // a stuck client must not stall the test for ever
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        handle(fd);
    }
}

void StubHttpServer::handle(int fd) {
    Conn conn(fd, static_cast<SSL_CTX*>(ssl_ctx_));
    if (!conn.ok()) return;
    std::optional<SeenRequest> req = read_request(conn);
    if (!req) return;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(*req);
    }
    StubReply reply = handler_(*req);
    if (reply.hang_before_head) {
        stall(fd, stop_fd_);
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    std::uint64_t total = 0;
    for (const auto& c : reply.chunks) total += c.size();
    switch (reply.framing) {
        case Framing::content_length:
            head += "Content-Length: " + std::to_string(reply.declared_length.value_or(total)) + "\r\n";
            break;
        case Framing::chunked:
            head += "Transfer-Encoding: chunked\r\n";
            break;
        case Framing::until_close:
            break;
    }
    head += "Connection: close\r\n\r\n";
    if (!conn.write_all(head)) return;
    bool first = true;
    for (const auto& c : reply.chunks) {
        if (c.empty()) continue;
        std::string piece = reply.framing == Framing::chunked ? chunk_frame(c) : c;
        if (!conn.write_all(piece)) return;
        body_bytes_written_ += c.size();
        if (first && reply.hang_after_first_chunk) {
            stall(fd, stop_fd_);
            return;
        }
        first = false;
    }
    if (reply.framing == Framing::chunked) conn.write_all("0\r\n\r\n");
}

TlsFiles make_test_pki(const std::filesystem::path& dir) {
    EVP_PKEY* ca_key = new_key();
    EVP_PKEY* leaf_key = new_key();
    X509* ca = new_cert(ca_key, "Test Root", nullptr, ca_key, 1);
    X509* leaf = new_cert(leaf_key, "localhost", ca, ca_key, 2);
    TlsFiles files{dir / "leaf.pem", dir / "leaf.key"};
    write_cert(dir / "ca.pem", ca);
    write_cert(files.cert, leaf);
    write_key(files.key, leaf_key);
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(ca_key);
    return files;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bm-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

}  // namespace bm::test
