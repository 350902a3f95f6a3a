#pragma once
// The encrypted store file: "BM01", a 12-byte nonce, the 16-byte GCM tag, then the AES-256-GCM ciphertext
// of the document's compact JSON. These functions only make and check the bytes; reading, writing and
// locking the file belong to the callers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/encoding.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's cipher context, kept out of this header

namespace bm {

inline constexpr std::string_view STORE_MAGIC = "BM01";
// Authenticated with every store file of every community. Part of the file format: changing it makes
// every existing store fail authentication.
inline constexpr std::string_view STORE_ASSOCIATED_DATA = "brindlemoor-community-store-v1";
static_assert(STORE_ASSOCIATED_DATA.size() == 30);

inline constexpr std::size_t kStoreNonceBytes = 12;
inline constexpr std::size_t kStoreTagBytes = 16;
inline constexpr std::size_t kStoreHeaderBytes = 4 + kStoreNonceBytes + kStoreTagBytes;
inline constexpr std::size_t kStorageKeyBytes = 32;
// The AES-GCM limit on one message.
inline constexpr std::uint64_t kStoreMaxPlaintextBytes = std::uint64_t{1} << 36;
// Stored events may carry client values that were themselves nested up to the input limit.
inline constexpr std::size_t kStoreJsonDepth = 512;

inline constexpr std::string_view STORE_FILE_NAME = "community.enc";

// "community.enc" in the configuration file's folder.
std::filesystem::path store_path(const std::filesystem::path& config_path);

// The start-up error for a store path without a parent folder.
Failure store_directory_missing();

// Fails with "Storage key must be 32 bytes" or "Store encryption failed".
Result<Bytes> seal_store(const Json& document, std::span<const std::uint8_t> storage_key);

// Seals a store piece by piece, for writers that hand the text on as they make it: the header goes out first
// with a zero tag, each piece of ciphertext as soon as it is made, and finish() gives the tag for the header's
// tag field (offset 16).
class StoreSealer {
public:
    using Sink = std::function<Status(std::span<const std::uint8_t>)>;
    // `buffer` holds each piece's ciphertext before the sink takes it; reuse it from store to store.
    explicit StoreSealer(Bytes& buffer);
    // Fails with "Storage key must be 32 bytes", "Store encryption failed" or the sink's failure.
    Status begin(std::span<const std::uint8_t> storage_key, const Sink& sink);
    // Fails with "Store encryption failed" (also past the size limit) or the sink's failure.
    Status add(std::string_view plaintext, const Sink& sink);
    Result<std::array<std::uint8_t, kStoreTagBytes>> finish();

private:
    struct CtxFree {
        void operator()(::evp_cipher_ctx_st* ctx) const;
    };
    std::unique_ptr<::evp_cipher_ctx_st, CtxFree> ctx_;
    Bytes& buffer_;
    std::uint64_t total_ = 0;
};

// Fails with "Invalid encrypted store", "Storage key must be 32 bytes", "Store authentication failed" or
// the JSON reader's sentence. The value's shape is not checked here.
Result<Json> open_store(std::span<const std::uint8_t> file, std::span<const std::uint8_t> storage_key);

}  // namespace bm
