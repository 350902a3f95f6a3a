#include "net/tls_config.hpp"

#include "common/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/encoding.hpp"

namespace bm {

class TlsConfig {
public:
    explicit TlsConfig(SSL_CTX* ctx) : ctx_(ctx) {}
    ~TlsConfig() { SSL_CTX_free(ctx_); }
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;
    SSL_CTX* get() const { return ctx_; }

private:
    SSL_CTX* ctx_;
};

ssl_ctx_st* native_ssl_context(const TlsConfig& config) { return config.get(); }

void install_tls_provider() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(0, nullptr);
        if (!OSSL_PROVIDER_available(nullptr, "default")) {
            // Kept loaded for the life of the process.
            OSSL_PROVIDER_load(nullptr, "default");
        }
        ERR_clear_error();
    });
}

namespace {

// The first error the library queued (its root cause), in the library's own words; the queue is emptied.
std::string library_error(const char* fallback) {
    unsigned long code = ERR_get_error();
    std::string text = fallback;
    if (code != 0) {
        if (const char* reason = ERR_reason_error_string(code)) {
            text = reason;
        } else {
            char buffer[256];
            ERR_error_string_n(code, buffer, sizeof buffer);
            text = buffer;
        }
    }
    ERR_clear_error();
    return text;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    std::string data;
    if (int err = read_whole_file(path, data)) {
        return Failure("failed to read from file `" + path.string() + "`", {os_error_text(err)});
    }
    return data;
}

// One PEM section as found in a file: its label and contents, or damaged (no end line, or contents that are
// not Base64).
struct PemSection {
    std::string label;
    Bytes der;
    bool damaged = false;
};

// Sections in file order. Text outside sections is skipped.
std::vector<PemSection> pem_sections(std::string_view text) {
    constexpr std::string_view begin = "-----BEGIN ";
    constexpr std::string_view dashes = "-----";
    std::vector<PemSection> out;
    std::optional<std::string> label;
    std::string end_line;
    std::string body;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = trim_ascii_white_space(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!label) {
            if (line.size() >= begin.size() + dashes.size() && line.substr(0, begin.size()) == begin &&
                line.substr(line.size() - dashes.size()) == dashes) {
                label = std::string(line.substr(begin.size(), line.size() - begin.size() - dashes.size()));
                end_line = "-----END " + *label + "-----";
                body.clear();
            }
            continue;
        }
        if (line == end_line) {
            PemSection section{*label, {}, false};
            auto der = base64_decode(body);
            if (der) section.der = std::move(*der);
            else section.damaged = true;
            out.push_back(std::move(section));
            label.reset();
            continue;
        }
        for (char c : line)
            if (c != ' ' && c != '\t') body += c;
    }
    if (label) out.push_back(PemSection{*label, {}, true});
    return out;
}

bool is_private_key_label(std::string_view label) {
    return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

enum class KeyForm { pkcs8, pkcs1_rsa, sec1_ec };

// The key's form, judged by its DER structure alone (the section's label plays no part).
std::optional<KeyForm> classify_key(const Bytes& der) {
    const auto* end = der.data() + der.size();
    {
        const unsigned char* p = der.data();
        PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
        bool whole = info && p == end;
        PKCS8_PRIV_KEY_INFO_free(info);
        if (whole) return KeyForm::pkcs8;
    }
    for (auto [type, form] : {std::pair{EVP_PKEY_RSA, KeyForm::pkcs1_rsa}, std::pair{EVP_PKEY_EC, KeyForm::sec1_ec}}) {
        const unsigned char* p = der.data();
        EVP_PKEY* key = d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size()));
        bool whole = key && p == end;
        EVP_PKEY_free(key);
        if (whole) return form;
    }
    ERR_clear_error();
    return std::nullopt;
}

EVP_PKEY* decode_key(KeyForm form, const Bytes& der) {
    const unsigned char* p = der.data();
    if (form == KeyForm::pkcs8) {
        PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
        if (!info) return nullptr;
        EVP_PKEY* key = EVP_PKCS82PKEY(info);
        PKCS8_PRIV_KEY_INFO_free(info);
        return key;
    }
    return d2i_PrivateKey(form == KeyForm::pkcs1_rsa ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr, &p,
                          static_cast<long>(der.size()));
}

const std::string& alpn_wire_list() {
    static const std::string wire = [] {
        std::string out;
        for (auto protocol : kTlsApplicationProtocols) {
            out += static_cast<char>(protocol.size());
            out += protocol;
        }
        return out;
    }();
    return wire;
}

// Our preference wins among the protocols the client offers; a client that offers none of ours carries on
// without a protocol rather than being cut off.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
    const std::string& ours = alpn_wire_list();
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(ours.data()),
                              static_cast<unsigned int>(ours.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

struct CtxOwner {
    SSL_CTX* ctx;
    ~CtxOwner() { SSL_CTX_free(ctx); }
};

}  // namespace

Result<std::shared_ptr<TlsConfig>> load_tls_config(const std::filesystem::path& cert_path,
                                                   const std::filesystem::path& key_path) {
    install_tls_provider();

    auto cert_text = read_file(cert_path);
    if (!cert_text) return std::move(cert_text).error();
    auto key_text = read_file(key_path);
    if (!key_text) return std::move(key_text).error();

    std::vector<Bytes> chain;
    for (auto& section : pem_sections(*cert_text)) {
        if (section.damaged) return Failure("failed to parse certificate");
        if (section.label == "CERTIFICATE") chain.push_back(std::move(section.der));
    }

    // A damaged section only counts while no key has been found; a second key is refused outright.
    std::optional<Bytes> key_der;
    std::optional<Failure> pending = Failure("The private key file contained no keys");
    for (auto& section : pem_sections(*key_text)) {
        if (section.damaged) {
            if (!key_der) pending = Failure("failed to parse PEM");
            continue;
        }
        if (!is_private_key_label(section.label)) continue;
        if (key_der) return Failure("The private key file containsed multiple keys (it must only contain one)");
        key_der = std::move(section.der);
        pending.reset();
    }
    if (pending) return *pending;

    auto form = classify_key(*key_der);
    if (!form) return Failure("unknown or invalid key format");

    ERR_clear_error();
    CtxOwner owner{SSL_CTX_new(TLS_server_method())};
    if (!owner.ctx) return Failure(library_error("failed to create the TLS context"));
    SSL_CTX_set_min_proto_version(owner.ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(owner.ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(owner.ctx, SSL_VERIFY_NONE, nullptr);
    // A client may not restart the handshake on an open connection (a cheap way to burn server CPU).
    SSL_CTX_set_options(owner.ctx, SSL_OP_NO_RENEGOTIATION);
    // The record buffers (about 34 KiB a connection) are given back whenever they are empty: a connection waiting
    // for its next request, or a member's socket waiting for its next message, holds none.
    SSL_CTX_set_mode(owner.ctx, SSL_MODE_RELEASE_BUFFERS);
    // TLS 1.2 only with ephemeral key exchange and AEAD ciphers: forward secrecy, and none of the CBC
    // constructions. TLS 1.3's own suites are left as they are.
    if (SSL_CTX_set_cipher_list(owner.ctx, kTls12Ciphers) != 1)
        return Failure(library_error("failed to set the TLS 1.2 ciphers"));

    EVP_PKEY* key = decode_key(*form, *key_der);
    if (!key) return Failure(library_error("unsupported private key"));
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_owner(key, EVP_PKEY_free);

    for (std::size_t i = 0; i < chain.size(); ++i) {
        const unsigned char* p = chain[i].data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(chain[i].size()));
        if (!cert) return Failure(library_error("invalid certificate"));
        std::unique_ptr<X509, void (*)(X509*)> cert_owner(cert, X509_free);
        // The context keeps one certificate and key per key type, so a key of another type than the
        // certificate's would be taken without complaint; compare the two directly.
        if (i == 0 && X509_check_private_key(cert, key) != 1) return Failure(library_error("key values mismatch"));
        int ok = i == 0 ? SSL_CTX_use_certificate(owner.ctx, cert) : SSL_CTX_add1_chain_cert(owner.ctx, cert);
        if (ok != 1) return Failure(library_error("certificate refused"));
    }

    if (SSL_CTX_use_PrivateKey(owner.ctx, key) != 1) return Failure(library_error("private key refused"));
    if (SSL_CTX_check_private_key(owner.ctx) != 1) return Failure(library_error("no certificate assigned"));

    SSL_CTX_set_alpn_select_cb(owner.ctx, select_alpn, nullptr);

    auto config = std::make_shared<TlsConfig>(owner.ctx);
    owner.ctx = nullptr;
    return config;
}

}  // namespace bm
