#include "store/save_writer.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "common/files.hpp"
#include "common/random.hpp"
#include "store/compact_json.hpp"
#include "store/store_file.hpp"

namespace bm {

namespace {

// Plaintext is handed to the cipher and the file in pieces of this size: large enough for few system
// calls, small enough to stay in the cache between serialising, encrypting and writing.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// The stored value behind an entry (its object, array or text); null for values held inline.
const void* identity_of(const Json& entry) {
    switch (entry.type()) {
        case Json::value_t::object: return &entry.get_ref<const Json::object_t&>();
        case Json::value_t::array: return &entry.get_ref<const Json::array_t&>();
        case Json::value_t::string: return &entry.get_ref<const Json::string_t&>();
        default: return nullptr;
    }
}

std::size_t size_of(const Json& entry) {
    return entry.is_string() ? entry.get_ref<const Json::string_t&>().size() : entry.size();
}

Failure os_failure(int err) { return Failure(os_error_text(err)); }

Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
    if (int err = write_whole(fd, std::string_view(reinterpret_cast<const char*>(data), size))) return os_failure(err);
    return success();
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM from plaintext pieces to the file, with the header written first and the tag filled in last.
class SealedStream {
public:
    SealedStream(int fd, Bytes& cipher) : fd_(fd), cipher_(cipher) {}

    Status begin(std::span<const std::uint8_t> key) {
        const Bytes nonce = random_bytes(kStoreNonceBytes);
        int len = 0;
        if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
            EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
            EVP_EncryptUpdate(ctx_.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(STORE_ASSOCIATED_DATA.data()),
                              static_cast<int>(STORE_ASSOCIATED_DATA.size())) != 1)
            return Failure("Store encryption failed");
        std::array<std::uint8_t, kStoreHeaderBytes> header{};
        std::copy(STORE_MAGIC.begin(), STORE_MAGIC.end(), header.begin());
        std::copy(nonce.begin(), nonce.end(), header.begin() + 4);
        return write_all(fd_, header.data(), header.size());
    }

    Status add(std::string_view plaintext) {
        if (plaintext.size() > kStoreMaxPlaintextBytes - total_) return Failure("Store encryption failed");
        total_ += plaintext.size();
        if (cipher_.size() < kChunk) cipher_.resize(kChunk);
        for (std::size_t done = 0; done < plaintext.size();) {
            const std::size_t n = std::min(kChunk, plaintext.size() - done);
            int len = 0;
            if (EVP_EncryptUpdate(ctx_.get(), cipher_.data(), &len,
                                  reinterpret_cast<const unsigned char*>(plaintext.data()) + done,
                                  static_cast<int>(n)) != 1)
                return Failure("Store encryption failed");
            if (Status st = write_all(fd_, cipher_.data(), static_cast<std::size_t>(len)); !st) return st;
            written_ += static_cast<std::size_t>(len);
            start_writeback();
            done += n;
        }
        return success();
    }

    Status finish() {
        int len = 0;
        std::array<std::uint8_t, kStoreTagBytes> tag{};
        if (EVP_EncryptFinal_ex(ctx_.get(), cipher_.data(), &len) != 1 || len != 0 ||
            EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
            return Failure("Store encryption failed");
        const auto offset = static_cast<off_t>(4 + kStoreNonceBytes);
        for (;;) {
            ssize_t n = ::pwrite(fd_, tag.data(), tag.size(), offset);
            if (n == static_cast<ssize_t>(tag.size())) return success();
            if (n < 0 && errno == EINTR) continue;
            return n < 0 ? os_failure(errno) : Failure(os_error_text(EIO));
        }
    }

private:
    // Lets the device write what is done while the rest is still being encrypted, so the final flush waits
    // only for the tail. Only a hint: the flush makes the file durable either way.
    void start_writeback() {
#ifdef SYNC_FILE_RANGE_WRITE
        if (written_ - started_ < kWritebackStep) return;
        (void)::sync_file_range(fd_, static_cast<off_t>(kStoreHeaderBytes + started_),
                                static_cast<off_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
        started_ = written_;
#endif
    }

    static constexpr std::size_t kWritebackStep = std::size_t{8} << 20;
    int fd_;
    Bytes& cipher_;
    std::size_t written_ = 0;  // ciphertext bytes after the header
    std::size_t started_ = 0;  // of which the device was asked to write
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_{EVP_CIPHER_CTX_new()};
    std::uint64_t total_ = 0;
};

}  // namespace

bool is_history_key(std::string_view key) { return key == "events" || key == "audit"; }

SaveWriter::~SaveWriter() {
    forget();
    OPENSSL_cleanse(scratch_.data(), scratch_.size());
}

void SaveWriter::Kept::truncate(std::size_t count) {
    if (count >= ids.size()) return;
    const std::size_t end = count == 0 ? 0 : ends[count - 1];
    OPENSSL_cleanse(text.data() + end, text.size() - end);
    text.resize(end);
    ids.resize(count);
    sizes.resize(count);
    ends.resize(count);
}

SaveWriter::Kept& SaveWriter::kept_for(const std::string& key) {
    for (Kept& kept : kept_)
        if (kept.key == key) return kept;
    kept_.push_back(Kept{key});
    return kept_.back();
}

void SaveWriter::refresh(Kept& kept, const Json& array) {
    const auto& entries = array.get_ref<const Json::array_t&>();
    std::size_t hits = 0;
    if (kept.array == &entries) {
        const std::size_t limit = std::min(entries.size(), kept.ids.size());
        while (hits < limit && kept.ids[hits] != nullptr && identity_of(entries[hits]) == kept.ids[hits] &&
               size_of(entries[hits]) == kept.sizes[hits])
            ++hits;
    }
    kept.truncate(hits);
    kept.base = hits;
    kept.used = true;
    kept.array = &entries;
    for (std::size_t i = hits; i < entries.size(); ++i) {
        if (i != 0) kept.text.push_back(',');
        append_compact(kept.text, entries[i]);
        kept.ids.push_back(identity_of(entries[i]));
        kept.sizes.push_back(size_of(entries[i]));
        kept.ends.push_back(kept.text.size());
    }
}

Status SaveWriter::write(int fd, const Json& document, std::span<const std::uint8_t> storage_key) {
    if (storage_key.size() != kStorageKeyBytes) return Failure("Storage key must be 32 bytes");
    SealedStream stream(fd, cipher_);
    if (Status st = stream.begin(storage_key); !st) return st;

    // Text kept for a collection this document no longer holds describes nothing any more.
    for (Kept& kept : kept_) kept.used = false;
    struct ForgetUnused {
        std::vector<Kept>& kept;
        ~ForgetUnused() {
            for (Kept& k : kept)
                if (!k.used) {
                    k.truncate(0);
                    k.base = 0;
                    k.array = nullptr;
                }
        }
    } forget_unused{kept_};

    std::string& buffer = scratch_;
    buffer.clear();
    auto flush = [&]() -> Status {
        Status st = stream.add(buffer);
        OPENSSL_cleanse(buffer.data(), buffer.size());
        buffer.clear();
        return st;
    };

    if (!document.is_object()) {
        append_compact(buffer, document);
    } else {
        buffer.push_back('{');
        bool first = true;
        for (const auto& [key, value] : document.get_ref<const Json::object_t&>()) {
            if (!first) buffer.push_back(',');
            first = false;
            append_json_string(buffer, key);
            buffer.push_back(':');
            if (!is_history_key(key) || !value.is_array()) {
                append_compact(buffer, value);
                if (buffer.size() >= kChunk)
                    if (Status st = flush(); !st) return st;
                continue;
            }
            Kept& kept = kept_for(key);
            refresh(kept, value);
            buffer.push_back('[');
            if (Status st = flush(); !st) return st;
            if (Status st = stream.add(kept.text); !st) return st;
            buffer.push_back(']');
        }
        buffer.push_back('}');
    }
    if (Status st = flush(); !st) return st;
    return stream.finish();
}

void SaveWriter::commit() {
    for (Kept& kept : kept_) kept.base = kept.ids.size();
}

void SaveWriter::rollback() {
    for (Kept& kept : kept_) kept.truncate(kept.base);
}

void SaveWriter::forget() {
    for (Kept& kept : kept_) {
        kept.truncate(0);
        kept.base = 0;
        kept.array = nullptr;
    }
}

}  // namespace bm
