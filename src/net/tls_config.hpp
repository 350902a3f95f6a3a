#pragma once
// The TLS server configuration built from a PEM certificate chain and a PEM private key: TLS 1.2 and 1.3 with
// the library's default suites and groups, no client certificates, one chain for every client.
//
// Kept free of OpenSSL and Asio SSL headers: the transport code reaches the native context through
// `native_ssl_context`.
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/failure.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace bm {

// The application protocols offered, in order of preference.
inline constexpr std::string_view kTlsApplicationProtocols[] = {"h2", "http/1.1"};

class TlsConfig;  // owns one SSL_CTX; shared by every accepted connection

// The library's context, for building streams. Valid while the TlsConfig lives.
ssl_ctx_st* native_ssl_context(const TlsConfig& config);

// Installs the TLS library's default cryptography provider for the whole process; a provider that is already
// installed stays. Safe to call more than once and from several threads.
void install_tls_provider();

// Reads the certificate file, then the key file, and builds the server configuration.
// Failures: "failed to read from file `{path}`" caused by the operating system's description;
// "failed to parse certificate"; "The private key file contained no keys"; "failed to parse PEM";
// "The private key file containsed multiple keys (it must only contain one)"; "unknown or invalid key format";
// or the TLS library's own text (empty chain, unsupported key, unreadable certificate, key not matching it).
Result<std::shared_ptr<TlsConfig>> load_tls_config(const std::filesystem::path& cert_path,
                                                   const std::filesystem::path& key_path);

}  // namespace bm
