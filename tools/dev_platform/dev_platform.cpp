// A stand-in for the Brindlemoor platform, for development and end-to-end tests, on loopback only.
//
//   dev-platform serve  --key-dir DIR [--port 8787]
//       serves the key set at http://127.0.0.1:PORT/.well-known/jwks.json until interrupted; prints
//       "Development platform ready at http://127.0.0.1:PORT" once listening.
//   dev-platform token  --key-dir DIR --community ID --identity NAME [--issuer URL] [--name NAME]
//                       [--lifetime SECONDS] [--json]
//       prints a member session token for the identity NAME (the same NAME always gives the same member).
//   dev-platform ticket --key-dir DIR --community ID --member MEMBER_ID --scope SCOPE [--issuer URL]
//                       [--lifetime SECONDS]
//       prints an owner management ticket.
//   dev-platform jwk    --key-dir DIR
//       prints the public key as a JSON Web Key.
//
// The signing key lives in DIR/platform-key.pem (created on first use, readable by its owner only), so tokens
// stay valid across runs and restarts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "signer/token_signer.hpp"

namespace {

using bm::Json;

constexpr const char* kDefaultIssuer = "http://127.0.0.1:8787";
constexpr const char* kKeyFile = "platform-key.pem";

int usage() {
    std::cerr << "usage: dev-platform serve|token|ticket|jwk --key-dir DIR [options]\n";
    return 2;
}

std::optional<bm::TokenSigner> load_or_create_key(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto path = dir / kKeyFile;
    std::ifstream in(path);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        auto signer = bm::TokenSigner::from_private_pem(text.str());
        if (!signer) {
            std::cerr << "dev-platform: " << path.string() << ": " << signer.error().message << "\n";
            return std::nullopt;
        }
        return std::move(signer).value();
    }
    auto signer = bm::TokenSigner::generate();
    if (!signer) {
        std::cerr << "dev-platform: " << signer.error().message << "\n";
        return std::nullopt;
    }
    // Written once, exclusively and owner-only: a second process racing us keeps the first key.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return load_or_create_key(dir);
        std::cerr << "dev-platform: " << path.string() << ": " << std::strerror(errno) << "\n";
        return std::nullopt;
    }
    const std::string pem = signer->private_pem();
    bool ok = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    ::close(fd);
    if (!ok) return std::nullopt;
    return std::move(signer).value();
}

// The same identity name always gives the same 32 key bytes, so a member keeps its id across runs.
bm::MemberIdentity identity_for(const std::string& name) {
    const std::string input = "brindlemoor-dev-identity:" + name;
    bm::Bytes key(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), key.data());
    return bm::member_identity(key);
}

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// A deliberately small HTTP/1.1 server: one request per connection, GET of the key set only.
int serve_key_set(const bm::TokenSigner& signer, int port) {
    const std::string body = bm::dump_compact(signer.key_set());
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        std::cerr << "dev-platform: port " << port << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = on_signal;  // no SA_RESTART: accept() returns on the signal
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::cout << "Development platform ready at http://127.0.0.1:" << port << std::endl;
    while (!g_stop) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const bool key_set = request.rfind("GET /.well-known/jwks.json ", 0) == 0 ||
                             request.rfind("GET /.well-known/jwks.json?", 0) == 0;
        std::string status = key_set ? "200 OK" : "404 Not Found";
        std::string payload = key_set ? body : std::string("{\"error\":\"not found\"}");
        std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload;
        std::size_t sent = 0;
        while (sent < response.size()) {
            ssize_t n = ::send(c, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(c);
    }
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    std::map<std::string, std::string> opts;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0) return usage();
        if (a == "--json") {
            opts[a] = "1";
            continue;
        }
        if (i + 1 >= argc) return usage();
        opts[a] = argv[++i];
    }
    auto opt = [&](const char* name, std::string fallback = {}) {
        auto it = opts.find(name);
        return it == opts.end() ? fallback : it->second;
    };
    if (!opts.count("--key-dir")) return usage();
    auto signer = load_or_create_key(opt("--key-dir"));
    if (!signer) return 1;

    const std::uint64_t now = bm::system_clock().unix_seconds();
    const std::uint64_t lifetime = std::stoull(opt("--lifetime", "86400"));
    const std::string issuer = opt("--issuer", kDefaultIssuer);

    if (command == "serve") return serve_key_set(*signer, std::stoi(opt("--port", "8787")));
    if (command == "jwk") {
        std::cout << bm::dump_compact(signer->public_jwk()) << "\n";
        return 0;
    }
    if (command == "token") {
        if (!opts.count("--community") || !opts.count("--identity")) return usage();
        const bm::MemberIdentity member = identity_for(opt("--identity"));
        Json claims = bm::member_session_claims(opt("--community"), issuer, member, opt("--name", opt("--identity")),
                                                now, lifetime);
        const std::string token = signer->sign(claims);
        if (opts.count("--json")) {
            std::cout << bm::dump_compact(Json{{"token", token},
                                               {"memberId", member.member_id},
                                               {"publicKey", member.public_key}})
                      << "\n";
        } else {
            std::cout << token << "\n";
        }
        return 0;
    }
    if (command == "ticket") {
        if (!opts.count("--community") || !opts.count("--member") || !opts.count("--scope")) return usage();
        Json claims = bm::management_ticket_claims(opt("--community"), issuer, opt("--member"), opt("--scope"), now,
                                                   lifetime);
        std::cout << signer->sign(claims) << "\n";
        return 0;
    }
    return usage();
}
