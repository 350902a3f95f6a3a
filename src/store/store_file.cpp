#include "store/store_file.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "common/random.hpp"
#include "store/compact_json.hpp"

namespace bm {

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP takes int lengths: feed long inputs in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

// Wipes a plaintext buffer when it goes out of scope.
struct Wipe {
    void* data;
    std::size_t size;
    ~Wipe() {
        if (size != 0) OPENSSL_cleanse(data, size);
    }
};

bool encrypt(std::span<const std::uint8_t> key, const Bytes& nonce, std::string_view plaintext, std::uint8_t* out,
             std::uint8_t* tag) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    int len = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(STORE_ASSOCIATED_DATA.data()),
                          static_cast<int>(STORE_ASSOCIATED_DATA.size())) != 1)
        return false;
    std::size_t done = 0;
    while (done < plaintext.size()) {
        std::size_t n = std::min(kSlice, plaintext.size() - done);
        if (EVP_EncryptUpdate(ctx.get(), out + done, &len, reinterpret_cast<const unsigned char*>(plaintext.data()) + done,
                              static_cast<int>(n)) != 1)
            return false;
        done += static_cast<std::size_t>(len);
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out + done, &len) != 1 || len != 0) return false;
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kStoreTagBytes), tag) == 1;
}

// Decrypts into `out` and checks the tag (OpenSSL compares it in constant time). The plaintext is only
// handed on when the tag matched; the caller wipes it otherwise.
bool decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> tag,
             std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    int len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(STORE_ASSOCIATED_DATA.data()),
                          static_cast<int>(STORE_ASSOCIATED_DATA.size())) != 1)
        return false;
    std::size_t done = 0;
    while (done < ciphertext.size()) {
        std::size_t n = std::min(kSlice, ciphertext.size() - done);
        if (EVP_DecryptUpdate(ctx.get(), out + done, &len, ciphertext.data() + done, static_cast<int>(n)) != 1)
            return false;
        done += static_cast<std::size_t>(len);
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kStoreTagBytes),
                            const_cast<std::uint8_t*>(tag.data())) != 1)
        return false;
    return EVP_DecryptFinal_ex(ctx.get(), out + done, &len) == 1;
}

}  // namespace

std::filesystem::path store_path(const std::filesystem::path& config_path) {
    std::filesystem::path name = config_path.filename();
    if (name.empty() || name == "." || name == "..") return config_path / STORE_FILE_NAME;
    std::filesystem::path result = config_path;
    result.replace_filename(STORE_FILE_NAME);
    return result;
}

Failure store_directory_missing() { return Failure("Store directory missing"); }

Result<Bytes> seal_store(const Json& document, std::span<const std::uint8_t> storage_key) {
    if (storage_key.size() != kStorageKeyBytes) return Failure("Storage key must be 32 bytes");
    Bytes nonce = random_bytes(kStoreNonceBytes);
    std::string plaintext;
    append_compact(plaintext, document);
    Wipe wipe{plaintext.data(), plaintext.size()};
    if (plaintext.size() > kStoreMaxPlaintextBytes) return Failure("Store encryption failed");

    Bytes file(kStoreHeaderBytes + plaintext.size());
    std::copy(STORE_MAGIC.begin(), STORE_MAGIC.end(), file.begin());
    std::copy(nonce.begin(), nonce.end(), file.begin() + 4);
    if (!encrypt(storage_key, nonce, plaintext, file.data() + kStoreHeaderBytes, file.data() + 4 + kStoreNonceBytes))
        return Failure("Store encryption failed");
    return file;
}

Result<Json> open_store(std::span<const std::uint8_t> file, std::span<const std::uint8_t> storage_key) {
    if (file.size() < kStoreHeaderBytes || !std::equal(STORE_MAGIC.begin(), STORE_MAGIC.end(), file.begin()))
        return Failure("Invalid encrypted store");
    if (storage_key.size() != kStorageKeyBytes) return Failure("Storage key must be 32 bytes");
    auto nonce = file.subspan(4, kStoreNonceBytes);
    auto tag = file.subspan(4 + kStoreNonceBytes, kStoreTagBytes);
    auto ciphertext = file.subspan(kStoreHeaderBytes);
    if (ciphertext.size() > kStoreMaxPlaintextBytes + kStoreTagBytes) return Failure("Store authentication failed");

    std::string plaintext(ciphertext.size(), '\0');
    Wipe wipe{plaintext.data(), plaintext.size()};
    if (!decrypt(storage_key, nonce, tag, ciphertext, reinterpret_cast<std::uint8_t*>(plaintext.data())))
        return Failure("Store authentication failed");
    return parse_json(plaintext, kStoreJsonDepth);
}

}  // namespace bm
