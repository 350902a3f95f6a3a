/*
 * Builds and checks the encrypted store format with OpenSSL's AES-256-GCM. StoreSealer encrypts
 * incrementally: begin checks the key, draws a fresh random nonce, feeds the associated data and
 * emits the header with a zero tag. add encrypts plaintext in 1 MiB pieces into the caller's
 * buffer and passes each piece to a sink, and finish gives the tag for the caller to put at offset
 * 16. seal_store runs that sequence into memory for a whole document. open_store checks the
 * header, the key length and the size, then decrypts and verifies the tag before parsing the JSON.
 */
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
    // Lets the unique_ptr free the context on every return path of decrypt.
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP takes int lengths: feed long inputs in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;
// A sealed store is made and handed on in pieces of this size: large enough for few system calls, small
// enough to stay in the cache between making, encrypting and writing.
constexpr std::size_t kSealPiece = std::size_t{1} << 20;

// Wipes a plaintext buffer when it goes out of scope.
struct Wipe {
    void* data;
    std::size_t size;
    // The pointer and size are captured at construction, so the buffer must not be resized
    // afterwards; a size of zero skips the wipe.
    ~Wipe() {
        if (size != 0) OPENSSL_cleanse(data, size);
    }
};

// Decrypts into `out` and checks the tag (OpenSSL compares it in constant time). The plaintext is only
// handed on when the tag matched; the caller wipes it otherwise.
bool decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> tag,
             std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    int len = 0;
    // The IV length must be set before the key and nonce are given. The associated data is fed
    // with a null output pointer, so it is authenticated but yields no plaintext.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(STORE_ASSOCIATED_DATA.data()),
                          static_cast<int>(STORE_ASSOCIATED_DATA.size())) != 1)
        return false;
    std::size_t done = 0;
    while (done < ciphertext.size()) {
        // EVP takes int lengths, so a 3 GiB ciphertext goes through as three 1 GiB updates. done
        // advances by len, which in GCM equals the slice length.
        std::size_t n = std::min(kSlice, ciphertext.size() - done);
        if (EVP_DecryptUpdate(ctx.get(), out + done, &len, ciphertext.data() + done, static_cast<int>(n)) != 1)
            return false;
        done += static_cast<std::size_t>(len);
    }
    // The expected tag is set after all ciphertext has been fed. DecryptFinal then returns 1 only
    // when it matches. The const_cast is needed because the ctrl call takes a non-const pointer.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kStoreTagBytes),
                            const_cast<std::uint8_t*>(tag.data())) != 1)
        return false;
    return EVP_DecryptFinal_ex(ctx.get(), out + done, &len) == 1;
}

}  // namespace

std::filesystem::path store_path(const std::filesystem::path& config_path) {
    std::filesystem::path name = config_path.filename();
    // A path whose last part is empty, "." or "..", such as "conf/" or "..", names a folder, so
    // the store goes inside it. Otherwise the file name is replaced, for example "conf/bm.json"
    // becomes "conf/community.enc".
    if (name.empty() || name == "." || name == "..") return config_path / STORE_FILE_NAME;
    std::filesystem::path result = config_path;
    result.replace_filename(STORE_FILE_NAME);
    return result;
}

Failure store_directory_missing() { return Failure("Store directory missing"); }

void StoreSealer::CtxFree::operator()(::evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// The context may be null if allocation failed; begin checks for that before using it.
StoreSealer::StoreSealer(Bytes& buffer) : ctx_(EVP_CIPHER_CTX_new()), buffer_(buffer) {}

Status StoreSealer::begin(std::span<const std::uint8_t> storage_key, const Sink& sink) {
    if (storage_key.size() != kStorageKeyBytes) return Failure("Storage key must be 32 bytes");
    // A new random nonce for every store, so the same key never encrypts two stores under one
    // nonce.
    const Bytes nonce = random_bytes(kStoreNonceBytes);
    int len = 0;
    if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, storage_key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx_.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(STORE_ASSOCIATED_DATA.data()),
                          static_cast<int>(STORE_ASSOCIATED_DATA.size())) != 1)
        return Failure("Store encryption failed");
    // The magic goes in bytes 0 to 3 and the nonce in 4 to 15. Bytes 16 to 31 stay zero until the
    // caller writes the tag there.
    std::array<std::uint8_t, kStoreHeaderBytes> header{};
    std::copy(STORE_MAGIC.begin(), STORE_MAGIC.end(), header.begin());
    std::copy(nonce.begin(), nonce.end(), header.begin() + 4);
    return sink(header);
}

Status StoreSealer::add(std::string_view plaintext, const Sink& sink) {
    // Compared by subtraction, so the running total cannot overflow. With total_ at 2^36 - 10, a
    // plaintext of 11 bytes fails while one of 10 fits.
    if (plaintext.size() > kStoreMaxPlaintextBytes - total_) return Failure("Store encryption failed");
    total_ += plaintext.size();
    // GCM output is as long as its input, so a 1 MiB buffer holds any piece; it only grows, and is
    // reused across calls and stores.
    if (buffer_.size() < kSealPiece) buffer_.resize(kSealPiece);
    for (std::size_t done = 0; done < plaintext.size();) {
        const std::size_t n = std::min(kSealPiece, plaintext.size() - done);
        int len = 0;
        if (EVP_EncryptUpdate(ctx_.get(), buffer_.data(), &len,
                              reinterpret_cast<const unsigned char*>(plaintext.data()) + done, static_cast<int>(n)) != 1)
            return Failure("Store encryption failed");
        if (Status st = sink(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(len))); !st)
            return st;
        done += n;
    }
    return success();
}

Result<std::array<std::uint8_t, kStoreTagBytes>> StoreSealer::finish() {
    int len = 0;
    std::array<std::uint8_t, kStoreTagBytes> tag{};
    // GCM writes nothing at Final, but the call still needs a valid output pointer; any output
    // (len other than 0) counts as a failure.
    if (buffer_.empty()) buffer_.resize(kStoreTagBytes);
    if (EVP_EncryptFinal_ex(ctx_.get(), buffer_.data(), &len) != 1 || len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
        return Failure("Store encryption failed");
    return tag;
}

Result<Bytes> seal_store(const Json& document, std::span<const std::uint8_t> storage_key) {
    if (storage_key.size() != kStorageKeyBytes) return Failure("Storage key must be 32 bytes");
    std::string plaintext;
    append_compact(plaintext, document);
    // Set up only after the plaintext is complete, so the captured pointer and size stay valid
    // until it is wiped on every return.
    Wipe wipe{plaintext.data(), plaintext.size()};

    Bytes file;
    // The ciphertext is as long as the plaintext and the tag sits inside the header, so this
    // reservation covers the whole file.
    file.reserve(kStoreHeaderBytes + plaintext.size());
    Bytes buffer;
    StoreSealer sealer(buffer);
    const StoreSealer::Sink append = [&](std::span<const std::uint8_t> bytes) {
        file.insert(file.end(), bytes.begin(), bytes.end());
        return success();
    };
    if (Status st = sealer.begin(storage_key, append); !st) return std::move(st).error();
    if (Status st = sealer.add(plaintext, append); !st) return std::move(st).error();
    auto tag = sealer.finish();
    if (!tag) return std::move(tag).error();
    std::copy(tag->begin(), tag->end(), file.begin() + 4 + kStoreNonceBytes);
    return file;
}

Result<Json> open_store(std::span<const std::uint8_t> file, std::span<const std::uint8_t> storage_key) {
    // A short or foreign file is reported as invalid before the key length is even checked.
    if (file.size() < kStoreHeaderBytes || !std::equal(STORE_MAGIC.begin(), STORE_MAGIC.end(), file.begin()))
        return Failure("Invalid encrypted store");
    if (storage_key.size() != kStorageKeyBytes) return Failure("Storage key must be 32 bytes");
    auto nonce = file.subspan(4, kStoreNonceBytes);
    auto tag = file.subspan(4 + kStoreNonceBytes, kStoreTagBytes);
    auto ciphertext = file.subspan(kStoreHeaderBytes);
    // Bounds the size before the plaintext buffer of equal length is allocated.
    if (ciphertext.size() > kStoreMaxPlaintextBytes + kStoreTagBytes) return Failure("Store authentication failed");

    // The buffer is sized to the ciphertext because GCM output has the same length, and it is
    // wiped on every exit, including a tag mismatch.
    std::string plaintext(ciphertext.size(), '\0');
    Wipe wipe{plaintext.data(), plaintext.size()};
    if (!decrypt(storage_key, nonce, tag, ciphertext, reinterpret_cast<std::uint8_t*>(plaintext.data())))
        return Failure("Store authentication failed");
    return parse_json(plaintext, kStoreJsonDepth);
}

}  // namespace bm
