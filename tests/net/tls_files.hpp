/*
 * Builds OpenSSL keys, X.509 certificates and PEM text in memory, plus a temporary directory that
 * deletes itself. Keys from ec_key or rsa_key go into make_cert. Certificates and keys then become
 * PEM strings through a memory BIO, which bio_text drains and frees. ScratchDir makes a unique
 * directory when built, lets tests write those texts to files with write(), and removes the whole
 * tree when destroyed.
 */
#pragma once
// Keys, certificates and PEM texts made in-process for the TLS tests, plus a scratch folder.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace bm::test {

// Deleters that let unique_ptr release keys and certificates through OpenSSL's own free functions.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

inline Pkey ec_key() { return Pkey(EVP_EC_gen("P-256")); }
inline Pkey rsa_key() { return Pkey(EVP_RSA_gen(2048)); }

// A certificate for `key`, signed by `signer` (itself when null), valid from now for a day.
inline Cert make_cert(EVP_PKEY* key, const char* common_name, EVP_PKEY* signer = nullptr,
                      X509* issuer = nullptr) {
    Cert cert(X509_new());
    // Versions are counted from zero, so 2 marks an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // 86400 seconds is one day from now.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
    // With no issuer, the subject name is also the issuer name, which makes the certificate
    // self-signed. For a chain, callers pass the issuer's key as signer.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_sign(cert.get(), signer ? signer : key, EVP_sha256());
    return cert;
}

// Takes ownership of the BIO and frees it, so callers must not touch it afterwards. The bytes are
// copied into the string first because `data` points into the BIO's own buffer.
inline std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return text;
}

inline std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return bio_text(bio);
}

// "PRIVATE KEY" (PKCS#8).
inline std::string pkcs8_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(bio);
}

// "RSA PRIVATE KEY" (PKCS#1) or "EC PRIVATE KEY" (SEC1).
inline std::string traditional_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(bio);
}

// A fresh folder under the test temp dir, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::path(testing::TempDir()) / "bm-cli-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, which is why the string's mutable buffer
        // is passed.
        path_ = mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        // Uses the error_code overload so a failed removal cannot throw out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& name, const std::string& content) const {
        auto file = path_ / name;
        // Binary mode writes the content byte for byte. The temporary stream closes at the end of
        // the statement, so the file is complete before its path is returned.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::filesystem::path path_;
};

}  // namespace bm::test
