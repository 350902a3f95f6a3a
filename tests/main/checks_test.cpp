/*
 * Exercises check_store and check_tls against files in a scratch folder. The fixture writes a
 * server.json holding a name, a base64 storage key and an optional id, and can add a community.enc
 * sealed with seal_store. check() runs check_store on that configuration while capturing stdout,
 * so each test checks both the returned status and whether the success line was printed. The TLS
 * test does the same with a generated EC key and certificate.
 */
#include "main/checks.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "net/tls_files.hpp"
#include "store/store_file.hpp"

namespace bm {
namespace {

using namespace bm::test;

const std::string kCommunityId = "5f0c7d43-2a55-4c3e-9b0e-0d6d8c6e8f11";

// A 32-byte key filled with one value. Keys 7 and 8 differ in every byte, which is enough to make
// authentication fail.
Bytes key_of(std::uint8_t fill) { return Bytes(32, fill); }

// A community folder: the configuration file and, when asked, its store.
class CheckStoreTest : public testing::Test {
protected:
    std::filesystem::path config_path() const { return dir.path() / "server.json"; }

    void write_config(const Json& config) { dir.write("server.json", dump_pretty(config)); }

    // The id defaults to the fixed community id. nullopt leaves the field out, and any Json value,
    // such as a number, can take its place.
    Json config_with(const Bytes& key, std::optional<Json> id = kCommunityId) {
        Json config = {{"name", "Moor"}, {"storageKey", base64_encode(key)}};
        if (id) config["id"] = *id;
        return config;
    }

    void write_store(const Json& document, const Bytes& key) {
        auto sealed = seal_store(document, key);
        ASSERT_TRUE(sealed.ok());
        dir.write("community.enc", std::string(sealed->begin(), sealed->end()));
    }

    // Stdout is captured around the call because check_store prints its success line there; out
    // keeps it for the test to compare.
    Status check() {
        testing::internal::CaptureStdout();
        Status status = check_store(config_path());
        out = testing::internal::GetCapturedStdout();
        return status;
    }

    ScratchDir dir;
    std::string out;
};

TEST_F(CheckStoreTest, VerifiesItsOwnStore) {
    write_config(config_with(key_of(7)));
    write_store(Json{{"id", kCommunityId}, {"rooms", Json::array()}}, key_of(7));
    Status status = check();
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().message);
    EXPECT_EQ(out, "Store authentication and identity verified\n");
}

TEST_F(CheckStoreTest, NoIdOnEitherSideIsTheSameCommunity) {
    write_config(config_with(key_of(7), std::nullopt));
    write_store(Json::object(), key_of(7));
    EXPECT_TRUE(check().ok());
}

// A JSON array parses but has no storageKey, so the key check fails before the store is read.
TEST_F(CheckStoreTest, ConfigurationThatIsNoObjectHasNoKey) {
    dir.write("server.json", "[1, 2]");
    write_store(Json::object(), key_of(7));
    EXPECT_EQ(check().error(), Failure("Storage key must be 32 bytes"));
}

TEST_F(CheckStoreTest, RefusesWithTheStoreSentences) {
    struct Case {
        const char* name;
        Json config;
        std::optional<Json> document;  // sealed with key 7; none: no store file
        std::optional<std::string> raw_store;
        Failure expected;
    };
    // Ids are compared as JSON values: the number 1 against the string "1" is a mismatch, as is a
    // store with no id or one that is not an object. An id missing on both sides matches.
    const Case cases[] = {
        {"wrong key", config_with(key_of(8)), Json{{"id", kCommunityId}}, std::nullopt,
         Failure("Store authentication failed")},
        {"other community", config_with(key_of(7)), Json{{"id", "0b7c2f7e-7f4e-4a51-8f59-3a2f0f5b4c21"}},
         std::nullopt, Failure("Store identity mismatch")},
        {"id of another JSON type", config_with(key_of(7), Json(1)), Json{{"id", "1"}}, std::nullopt,
         Failure("Store identity mismatch")},
        {"store has no id", config_with(key_of(7)), Json::object(), std::nullopt, Failure("Store identity mismatch")},
        {"store not an object", config_with(key_of(7)), Json::array(), std::nullopt, Failure("Store identity mismatch")},
        {"missing storage key", Json{{"id", kCommunityId}}, Json{{"id", kCommunityId}}, std::nullopt,
         Failure("Storage key must be 32 bytes")},
        {"short storage key", config_with(Bytes(31, 7)), Json{{"id", kCommunityId}}, std::nullopt,
         Failure("Storage key must be 32 bytes")},
        {"damaged store", config_with(key_of(7)), std::nullopt, std::string("BM01short"),
         Failure("Invalid encrypted store")},
        {"missing store", config_with(key_of(7)), std::nullopt, std::nullopt,
         Failure("No such file or directory")},
    };
    for (const auto& c : cases) {
        // Every row shares one folder, so the store is removed first; otherwise a store sealed for
        // an earlier row would remain for rows that write none.
        std::filesystem::remove(dir.path() / "community.enc");
        write_config(c.config);
        if (c.document) write_store(*c.document, key_of(7));
        if (c.raw_store) dir.write("community.enc", *c.raw_store);
        Status status = check();
        ASSERT_FALSE(status.ok()) << c.name;
        EXPECT_EQ(status.error(), c.expected) << c.name;
        EXPECT_EQ(out, "") << c.name;
    }
}

// Checking must only read: a missing store stays missing, and no lock file is left behind.
TEST_F(CheckStoreTest, MissingStoreIsNotCreated) {
    write_config(config_with(key_of(7)));
    EXPECT_FALSE(check().ok());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "community.enc"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "community.lock"));
}

TEST_F(CheckStoreTest, MissingConfigurationReportsTheSystemText) {
    EXPECT_EQ(check().error(), Failure("No such file or directory"));
}

TEST(CheckTls, WritesItsLineOnlyOnSuccess) {
    ScratchDir dir;
    Pkey key = ec_key();
    auto cert = dir.write("cert.pem", cert_pem(make_cert(key.get(), "localhost").get()));
    auto key_file = dir.write("key.pem", pkcs8_pem(key.get()));

    testing::internal::CaptureStdout();
    Status ok = check_tls(cert, key_file);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "TLS certificate and key verified\n");
    EXPECT_TRUE(ok.ok());

    testing::internal::CaptureStdout();
    Status failed = check_tls(cert, dir.path() / "nothing.pem");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(failed.ok());
    // The report names the failed action with the path in backticks, then a Caused by section
    // holding the system's text.
    EXPECT_EQ(error_report(failed.error()),
              "Error: failed to read from file `" + (dir.path() / "nothing.pem").string() +
                  "`\n\nCaused by:\n    No such file or directory\n");
}

}  // namespace
}  // namespace bm
