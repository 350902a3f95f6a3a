/*
 * Tests for sealing a JSON document into an encrypted store file and opening it again, plus where
 * the file lives. Each test seals through `seal_store` or through `seal_raw`, which builds the
 * byte layout by hand with AES-256-GCM, then checks what `open_store` gives back, or the exact
 * error sentence it refuses with.
 */
#include "store/store_file.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace bm {
namespace {

Bytes key_of(std::uint8_t fill) { return Bytes(32, fill); }

Json sample_document() {
    return Json::parse(R"({"id":"c0ffee00-0000-4000-8000-000000000001","name":"Den","count":5,"ratio":0.5,
                           "zeta":[1,2],"alpha":{"b":null,"a":"é"}})");
}

// Seals `plaintext` exactly as a store file of `key` would hold it, for inputs seal_store cannot make.
Bytes seal_raw(std::string_view plaintext, const Bytes& key, std::string_view aad = STORE_ASSOCIATED_DATA) {
    // GCM ciphertext is as long as the plaintext, so the file is the header plus exactly the
    // plaintext's bytes.
    Bytes file(kStoreHeaderBytes + plaintext.size());
    std::copy(STORE_MAGIC.begin(), STORE_MAGIC.end(), file.begin());
    // A fixed nonce is enough here; these files are only opened, never compared for nonce
    // freshness.
    for (std::size_t i = 0; i < kStoreNonceBytes; ++i) file[4 + i] = static_cast<std::uint8_t>(i * 7 + 1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The nonce is read straight from the file buffer at offset 4, so it must be filled in before
    // this call.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), file.data() + 4);
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
    // Skipped when empty so the update never gets a zero-length input; the tag still covers the
    // associated data.
    if (!plaintext.empty())
        EVP_EncryptUpdate(ctx, file.data() + kStoreHeaderBytes, &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, file.data() + kStoreHeaderBytes, &len);
    // The 16-byte tag is written at offset 16, between the nonce and the ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, file.data() + 16);
    EVP_CIPHER_CTX_free(ctx);
    return file;
}

TEST(StoreFile, SealThenOpenGivesTheSameDocument) {
    Json doc = sample_document();
    auto sealed = seal_store(doc, key_of(7));
    ASSERT_TRUE(sealed.ok()) << sealed.error().message;
    // Compact JSON is what gets sealed, so its length plus the header gives the exact file size.
    EXPECT_EQ(sealed->size(), kStoreHeaderBytes + dump_compact(doc).size());
    EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 4), "BM01");
    auto opened = open_store(*sealed, key_of(7));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_TRUE(json_equal(*opened, doc));
    EXPECT_EQ(dump_compact(*opened), dump_compact(doc));
    // Checks that an integer survives the round trip as an integer, not as a floating-point
    // number.
    EXPECT_TRUE((*opened)["count"].is_number_integer());
}

TEST(StoreFile, EverySealUsesAFreshNonce) {
    Json doc = sample_document();
    auto a = seal_store(doc, key_of(1));
    auto b = seal_store(doc, key_of(1));
    ASSERT_TRUE(a.ok() && b.ok());
    // Bytes 4 to 16 hold the nonce; two seals of the same document and key must differ there yet
    // open to equal documents.
    EXPECT_NE(Bytes(a->begin() + 4, a->begin() + 16), Bytes(b->begin() + 4, b->begin() + 16));
    EXPECT_TRUE(json_equal(*open_store(*a, key_of(1)), *open_store(*b, key_of(1))));
}

TEST(StoreFile, AssociatedDataIsTheFixedLabel) {
    // A file made independently with the documented layout and label opens; the wrong label does not.
    Bytes good = seal_raw(R"({"a":1})", key_of(3));
    auto opened = open_store(good, key_of(3));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(dump_compact(*opened), R"({"a":1})");
    Bytes other = seal_raw(R"({"a":1})", key_of(3), "brindlemoor-community-store-v2");
    EXPECT_EQ(open_store(other, key_of(3)).error().message, "Store authentication failed");
}

TEST(StoreFile, RefusesBadInput) {
    Bytes sealed = *seal_store(sample_document(), key_of(9));
    Bytes bad_magic = sealed;
    // Flipping one bit in the magic is refused as an invalid file, before any decryption is tried.
    bad_magic[2] ^= 0x01;
    Bytes empty_plaintext = seal_raw("", key_of(9));

    struct Case {
        const char* label;
        Bytes file;
        Bytes key;
        const char* error;
    };
    const Case cases[] = {
        {"empty", {}, key_of(9), "Invalid encrypted store"},
        {"31 bytes", Bytes(sealed.begin(), sealed.begin() + 31), key_of(9), "Invalid encrypted store"},
        {"magic bit", bad_magic, key_of(9), "Invalid encrypted store"},
        {"short key", sealed, Bytes(31, 9), "Storage key must be 32 bytes"},
        {"long key", sealed, Bytes(33, 9), "Storage key must be 32 bytes"},
        {"wrong key", sealed, key_of(8), "Store authentication failed"},
        {"truncated ciphertext", Bytes(sealed.begin(), sealed.end() - 1), key_of(9), "Store authentication failed"},
    };
    for (const auto& c : cases) {
        auto r = open_store(c.file, c.key);
        ASSERT_FALSE(r.ok()) << c.label;
        EXPECT_EQ(r.error().message, c.error) << c.label;
    }
    // Authenticated but empty: the JSON reader's own sentence.
    auto empty = open_store(empty_plaintext, key_of(9));
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(empty.error().message.find("unexpected end of input"), std::string::npos) << empty.error().message;
}

TEST(StoreFile, AnyFlippedBitAfterTheMagicFailsAuthentication) {
    Bytes sealed = *seal_store(Json::parse(R"({"k":"v"})"), key_of(5));
    // Starts after the magic, so nonce, tag and ciphertext are all covered, each at its lowest and
    // highest bit.
    for (std::size_t i = 4; i < sealed.size(); ++i) {
        for (int bit : {0, 7}) {
            Bytes tampered = sealed;
            tampered[i] ^= static_cast<std::uint8_t>(1 << bit);
            auto r = open_store(tampered, key_of(5));
            ASSERT_FALSE(r.ok()) << "byte " << i;
            EXPECT_EQ(r.error().message, "Store authentication failed") << "byte " << i;
        }
    }
}

TEST(StoreFile, ShapeIsNotCheckedHere) {
    auto arr = open_store(*seal_store(Json::array(), key_of(2)), key_of(2));
    ASSERT_TRUE(arr.ok());
    EXPECT_TRUE(arr->is_array());
    // Trailing white space after the JSON is accepted, but other trailing text is not.
    EXPECT_TRUE(open_store(seal_raw("[] \n", key_of(2)), key_of(2)).ok());  // trailing white space
    auto trailing = open_store(seal_raw("[] secretword", key_of(2)), key_of(2));
    ASSERT_FALSE(trailing.ok());
    // The refusal must not echo the decrypted trailing text in its message.
    EXPECT_EQ(trailing.error().message.find("secretword"), std::string::npos) << trailing.error().message;
}

TEST(StoreFile, SealRefusesAWrongKeyLength) {
    EXPECT_EQ(seal_store(Json::object(), Bytes(16, 1)).error().message, "Storage key must be 32 bytes");
}

TEST(StorePath, SitsBesideTheConfiguration) {
    struct Case {
        const char* config;
        const char* expected;
    };
    const Case cases[] = {
        {"server.json", "community.enc"},
        {"/etc/bm/server.json", "/etc/bm/community.enc"},
        {"conf/dev.json", "conf/community.enc"},
        {"conf/..", "conf/../community.enc"},
        {"..", "../community.enc"},
        {"conf/", "conf/community.enc"},
    };
    // A path ending in ".." or "/" is kept whole and the file goes inside it, so "conf/.." gives
    // "conf/../community.enc".
    for (const auto& c : cases) EXPECT_EQ(store_path(c.config).string(), c.expected) << c.config;
    EXPECT_EQ(store_directory_missing().message, "Store directory missing");
}

}  // namespace
}  // namespace bm
