#include "net/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "net/tls_files.hpp"

namespace bm {
namespace {

using namespace bm::test;

// One set of keys and certificates for the whole suite: key generation is the slow part.
class TlsConfigTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ec = ec_key().release();
        other_ec = ec_key().release();
        rsa = rsa_key().release();
        ca_key = ec_key().release();
        Cert ca = make_cert(ca_key, "Test CA");
        ec_cert = cert_pem(make_cert(ec, "localhost").get());
        chained_cert = cert_pem(make_cert(ec, "localhost", ca_key, ca.get()).get()) + cert_pem(ca.get());
        rsa_cert = cert_pem(make_cert(rsa, "localhost").get());
    }
    static void TearDownTestSuite() {
        for (EVP_PKEY* k : {ec, other_ec, rsa, ca_key}) EVP_PKEY_free(k);
    }

    Result<std::shared_ptr<TlsConfig>> load(const std::string& cert_text, const std::string& key_text) {
        return load_tls_config(dir.write("cert.pem", cert_text), dir.write("key.pem", key_text));
    }

    static inline EVP_PKEY* ec = nullptr;
    static inline EVP_PKEY* other_ec = nullptr;
    static inline EVP_PKEY* rsa = nullptr;
    static inline EVP_PKEY* ca_key = nullptr;
    static inline std::string ec_cert, chained_cert, rsa_cert;
    ScratchDir dir;
};

// The same section under another label.
std::string relabel(const std::string& pem, const std::string& label) {
    auto body_start = pem.find('\n') + 1;
    auto body_end = pem.find("-----END ");
    return "-----BEGIN " + label + "-----\n" + pem.substr(body_start, body_end - body_start) + "-----END " + label +
           "-----\n";
}

const std::string kDamagedBody = "-----BEGIN CERTIFICATE-----\nnot*base64!\n-----END CERTIFICATE-----\n";
const std::string kUnterminated = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n";
// A well-formed section whose contents are no key at all ("hello world").
const std::string kNotAKey = "-----BEGIN PRIVATE KEY-----\naGVsbG8gd29ybGQ=\n-----END PRIVATE KEY-----\n";

TEST_F(TlsConfigTest, AcceptsEachKeyFormAndChain) {
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
    };
    const Case cases[] = {
        {"ec pkcs8", ec_cert, pkcs8_pem(ec)},
        {"ec sec1", ec_cert, traditional_pem(ec)},
        {"rsa pkcs1", rsa_cert, traditional_pem(rsa)},
        {"rsa pkcs8", rsa_cert, pkcs8_pem(rsa)},
        {"leaf and ca", chained_cert, pkcs8_pem(ec)},
        {"key file also holds the certificate", ec_cert, ec_cert + pkcs8_pem(ec) + ec_cert},
        {"text around the sections", "issued for tests\n" + ec_cert + "trailer\n", "comment\n" + pkcs8_pem(ec)},
        {"damaged section before the key", ec_cert, kDamagedBody + pkcs8_pem(ec)},
        {"damaged section after the key", ec_cert, pkcs8_pem(ec) + kUnterminated},
        {"label does not decide the form", ec_cert, relabel(pkcs8_pem(ec), "RSA PRIVATE KEY")},
    };
    for (const auto& c : cases) {
        auto config = load(c.cert, c.key);
        EXPECT_TRUE(config.ok()) << c.name << ": " << (config.ok() ? "" : config.error().message);
    }
}

TEST_F(TlsConfigTest, CrLfLineEndingsAreRead) {
    auto crlf = [](const std::string& text) {
        std::string out;
        for (char ch : text) {
            if (ch == '\n') out += '\r';
            out += ch;
        }
        return out;
    };
    auto config = load(crlf(ec_cert), crlf(pkcs8_pem(ec)));
    EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error().message);
}

TEST_F(TlsConfigTest, RefusesWithItsSentences) {
    const std::string key = pkcs8_pem(ec);
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string message;
    };
    const Case cases[] = {
        {"damaged certificate body", kDamagedBody, key, "failed to parse certificate"},
        {"certificate without end line", ec_cert + "-----BEGIN CERTIFICATE-----\nMIIB\n", key,
         "failed to parse certificate"},
        {"damaged section of another kind in the certificate file", ec_cert +
             "-----BEGIN NOTES-----\n%%%\n-----END NOTES-----\n", key, "failed to parse certificate"},
        {"end line of another label", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END KEY-----\n", key,
         "failed to parse certificate"},
        {"empty key file", ec_cert, "", "The private key file contained no keys"},
        {"only certificates in the key file", ec_cert, ec_cert, "The private key file contained no keys"},
        {"encrypted key only", ec_cert,
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\naGVsbG8=\n-----END ENCRYPTED PRIVATE KEY-----\n",
         "The private key file contained no keys"},
        {"only a damaged section", ec_cert, kUnterminated, "failed to parse PEM"},
        {"damaged body before no key", ec_cert, kDamagedBody + ec_cert, "failed to parse PEM"},
        {"two identical keys", ec_cert, key + key,
         "The private key file containsed multiple keys (it must only contain one)"},
        {"two keys of different forms", ec_cert, key + traditional_pem(ec),
         "The private key file containsed multiple keys (it must only contain one)"},
        {"key, damage, key", ec_cert, key + kDamagedBody + key,
         "The private key file containsed multiple keys (it must only contain one)"},
        {"key bytes of no known form", ec_cert, kNotAKey, "unknown or invalid key format"},
    };
    for (const auto& c : cases) {
        auto config = load(c.cert, c.key);
        ASSERT_FALSE(config.ok()) << c.name;
        EXPECT_EQ(config.error(), Failure(c.message)) << c.name;
    }
}

// Problems only the TLS library sees come back in its own words, never as one of the PEM sentences.
TEST_F(TlsConfigTest, LibraryRefusalsUseLibraryText) {
    const std::string garbage_cert = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string message;  // empty: any text of the library's
    };
    const Case cases[] = {
        {"key of another certificate", ec_cert, pkcs8_pem(other_ec), "key values mismatch"},
        {"rsa key for an ec certificate", ec_cert, pkcs8_pem(rsa), "different key types"},
        {"empty certificate file", "", pkcs8_pem(ec), "no certificate assigned"},
        {"certificate bytes that are no certificate", garbage_cert, pkcs8_pem(ec), ""},
    };
    for (const auto& c : cases) {
        auto config = load(c.cert, c.key);
        ASSERT_FALSE(config.ok()) << c.name;
        EXPECT_TRUE(config.error().causes.empty()) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(config.error().message, c.message) << c.name;
        }
        EXPECT_NE(config.error().message, "failed to parse certificate") << c.name;
        EXPECT_FALSE(config.error().message.empty()) << c.name;
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "the library's error queue is left clean";
}

TEST_F(TlsConfigTest, UnreadableFilesNameThePathWithTheSystemCause) {
    auto cert = dir.write("cert.pem", ec_cert);
    auto key = dir.write("key.pem", pkcs8_pem(ec));
    auto missing_cert = dir.path() / "missing-cert.pem";
    auto missing_key = dir.path() / "missing-key.pem";
    struct Case {
        const char* name;
        std::filesystem::path cert;
        std::filesystem::path key;
        Failure expected;
    };
    const Case cases[] = {
        {"missing certificate", missing_cert, key,
         Failure("failed to read from file `" + missing_cert.string() + "`", {"No such file or directory"})},
        {"both missing names the certificate", missing_cert, missing_key,
         Failure("failed to read from file `" + missing_cert.string() + "`", {"No such file or directory"})},
        {"missing key", cert, missing_key,
         Failure("failed to read from file `" + missing_key.string() + "`", {"No such file or directory"})},
        {"folder as certificate", dir.path(), key,
         Failure("failed to read from file `" + dir.path().string() + "`", {"Is a directory"})},
    };
    for (const auto& c : cases) {
        auto config = load_tls_config(c.cert, c.key);
        ASSERT_FALSE(config.ok()) << c.name;
        EXPECT_EQ(config.error(), c.expected) << c.name;
    }
}

// Drives a full handshake in memory between the loaded configuration and a client context.
struct Handshake {
    bool ok = false;
    std::string alpn;
    int version = 0;
};

Handshake handshake(const TlsConfig& config, SSL_CTX* client_ctx) {
    SSL* server = SSL_new(native_ssl_context(config));
    SSL* client = SSL_new(client_ctx);
    BIO* server_bio = nullptr;
    BIO* client_bio = nullptr;
    BIO_new_bio_pair(&server_bio, 0, &client_bio, 0);
    SSL_set_bio(server, server_bio, server_bio);
    SSL_set_bio(client, client_bio, client_bio);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    Handshake result;
    for (int round = 0; round < 50; ++round) {
        int c = SSL_do_handshake(client);
        int s = SSL_do_handshake(server);
        if (c == 1 && s == 1) {
            result.ok = true;
            break;
        }
        auto stuck = [](SSL* ssl, int rc) {
            int e = SSL_get_error(ssl, rc);
            return rc != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
        };
        if (stuck(client, c) || stuck(server, s)) break;
    }
    if (result.ok) {
        const unsigned char* data = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(client, &data, &len);
        result.alpn.assign(reinterpret_cast<const char*>(data), len);
        result.version = SSL_version(client);
    }
    SSL_free(client);
    SSL_free(server);
    ERR_clear_error();
    return result;
}

TEST_F(TlsConfigTest, ServesTls12And13WithOurProtocolPreference) {
    auto config = load(chained_cert, pkcs8_pem(ec));
    ASSERT_TRUE(config.ok());

    struct Case {
        const char* name;
        int min_version;
        int max_version;
        std::string offered;  // ALPN wire form
        bool ok;
        std::string alpn;
        int version;
    };
    const std::string h2_and_h1("\x02h2\x08http/1.1", 12);
    const std::string h1_and_h2("\x08http/1.1\x02h2", 12);
    // Our list decides among what the client offers; a client offering none of ours gets no protocol.
    const std::string preferred(kTlsApplicationProtocols[0]);
    bool serves_h2 = false;
    for (auto p : kTlsApplicationProtocols) serves_h2 |= p == "h2";
    const Case cases[] = {
        {"browser offer", 0, 0, h2_and_h1, true, preferred, TLS1_3_VERSION},
        {"client order does not matter", 0, 0, h1_and_h2, true, preferred, TLS1_3_VERSION},
        {"http/1.1 only", 0, 0, std::string("\x08http/1.1", 9), true, "http/1.1", TLS1_3_VERSION},
        {"tls 1.2 client", 0, TLS1_2_VERSION, h2_and_h1, true, preferred, TLS1_2_VERSION},
        {"no protocol offered", 0, 0, "", true, "", TLS1_3_VERSION},
        {"only h2 offered", 0, 0, std::string("\x02h2", 3), true, serves_h2 ? "h2" : "", TLS1_3_VERSION},
        {"tls 1.1 client refused", TLS1_1_VERSION, TLS1_1_VERSION, h2_and_h1, false, "", 0},
    };
    for (const auto& c : cases) {
        SSL_CTX* client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_security_level(client, 0);
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
        if (c.min_version) SSL_CTX_set_min_proto_version(client, c.min_version);
        if (c.max_version) SSL_CTX_set_max_proto_version(client, c.max_version);
        if (!c.offered.empty())
            SSL_CTX_set_alpn_protos(client, reinterpret_cast<const unsigned char*>(c.offered.data()),
                                    static_cast<unsigned int>(c.offered.size()));
        auto result = handshake(**config, client);
        SSL_CTX_free(client);
        EXPECT_EQ(result.ok, c.ok) << c.name;
        EXPECT_EQ(result.alpn, c.alpn) << c.name;
        EXPECT_EQ(result.version, c.version) << c.name;
    }
}

// TLS 1.2 peers get ephemeral key exchange with an AEAD cipher or nothing, whatever the certificate's key type;
// TLS 1.3 clients are untouched.
TEST_F(TlsConfigTest, Tls12OffersOnlyForwardSecretAeadSuites) {
    auto ec_config = load(ec_cert, pkcs8_pem(ec));
    auto rsa_config = load(rsa_cert, pkcs8_pem(rsa));
    ASSERT_TRUE(ec_config.ok());
    ASSERT_TRUE(rsa_config.ok());
    struct Case {
        const char* name;
        const TlsConfig& config;
        int max_version;
        const char* ciphers;  // the client's TLS 1.2 list
        bool ok;
        int version;
    };
    const Case cases[] = {
        {"static RSA key exchange", **rsa_config, TLS1_2_VERSION, "AES128-SHA", false, 0},
        {"static RSA with GCM", **rsa_config, TLS1_2_VERSION, "AES128-GCM-SHA256", false, 0},
        {"ECDHE with CBC and SHA-1 (RSA)", **rsa_config, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false, 0},
        {"ECDHE with CBC and SHA-1 (EC)", **ec_config, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false, 0},
        {"ECDHE with CBC and SHA-256", **ec_config, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false, 0},
        {"finite-field DHE with GCM", **rsa_config, TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false, 0},
        {"ECDHE with GCM (RSA)", **rsa_config, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true, TLS1_2_VERSION},
        {"ECDHE with GCM (EC)", **ec_config, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true, TLS1_2_VERSION},
        {"ECDHE with ChaCha20", **ec_config, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true, TLS1_2_VERSION},
        {"library defaults (RSA)", **rsa_config, TLS1_2_VERSION, nullptr, true, TLS1_2_VERSION},
        {"tls 1.3 whatever its 1.2 list", **rsa_config, 0, "AES128-SHA", true, TLS1_3_VERSION},
    };
    for (const auto& c : cases) {
        SSL_CTX* client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_security_level(client, 0);
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
        if (c.max_version) SSL_CTX_set_max_proto_version(client, c.max_version);
        if (c.ciphers) {
            ASSERT_EQ(SSL_CTX_set_cipher_list(client, c.ciphers), 1) << c.name;
        }
        auto result = handshake(c.config, client);
        SSL_CTX_free(client);
        EXPECT_EQ(result.ok, c.ok) << c.name;
        EXPECT_EQ(result.version, c.version) << c.name;
    }
}

TEST(TlsProvider, InstallingTwiceKeepsTheProvider) {
    install_tls_provider();
    install_tls_provider();
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace bm
