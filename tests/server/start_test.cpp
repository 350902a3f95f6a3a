// Start-up rules that need no running server: loopback, banner, lock file, the store road.
#include <gtest/gtest.h>

#include <fstream>

#include "common/encoding.hpp"
#include "server/start.hpp"
#include "store/store_file.hpp"

namespace bm {
namespace {

namespace asio = boost::asio;

TEST(ListenerRule, OnlyLoopbackAddressesCount) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},     {"127.10.0.1", true}, {"127.255.255.255", true}, {"::1", true},
        {"0.0.0.0", false},      {"::", false},        {"::ffff:127.0.0.1", false}, {"128.0.0.1", false},
        {"192.168.1.2", false},  {"::2", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_loopback_host(asio::ip::make_address(c.host)), c.loopback) << c.host;
}

// IPv6 hosts are printed without brackets, the long form 0:0:0:0:0:0:0:1 comes out as ::1, and
// true selects https.
TEST(ReadyBanner, ShowsHostInStandardFormWithoutBrackets) {
    EXPECT_EQ(ready_banner(asio::ip::make_address("127.0.0.1"), 8788, false),
              "Brindlemoor native community ready at http://127.0.0.1:8788");
    EXPECT_EQ(ready_banner(asio::ip::make_address("::1"), 8788, false),
              "Brindlemoor native community ready at http://::1:8788");
    EXPECT_EQ(ready_banner(asio::ip::make_address("0:0:0:0:0:0:0:1"), 443, true),
              "Brindlemoor native community ready at https://::1:443");
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id plus the test name gives each test its own folder. Removing it first
        // clears anything left behind by an earlier run.
        dir_ = std::filesystem::temp_directory_path() /
               ("bm-start-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Opens the file truncated, so each call replaces the file's text.
    void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
    std::filesystem::path dir_;
};

using LockFileTest = TempDir;

TEST_F(LockFileTest, SecondLockIsRefusedWithTheSystemCauseAndFreedOnClose) {
    auto path = dir_ / "community.lock";
    // The lock file sits beside the store, with the store's name and the .lock extension.
    EXPECT_EQ(lock_path(dir_ / "community.enc"), path);
    auto first = lock_instance(path);
    ASSERT_TRUE(first) << first.error().message;
    auto second = lock_instance(path);
    // A second lock on the same file is refused while the first is held, even within this process.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Another process owns this instance");
    ASSERT_EQ(second.error().causes.size(), 1u);
    // The single cause is the system's text for EWOULDBLOCK.
    EXPECT_EQ(second.error().causes[0], os_error_text(EWOULDBLOCK));
    // Dropping the first lock frees the file for a new lock.
    first->reset();
    EXPECT_TRUE(lock_instance(path));
}

// A lock file that already exists is locked in place, neither truncated nor rewritten.
TEST_F(LockFileTest, ExistingLockFileIsReusedUnchanged) {
    auto path = dir_ / "community.lock";
    write(path, "left over");
    auto lock = lock_instance(path);
    ASSERT_TRUE(lock);
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "left over");
}

using StartRoad = TempDir;

// A server config with the storage key given in base64. The id defaults to a fixed uuid.
std::string config_text(const std::string& key_b64, const std::string& id = "11111111-1111-4111-8111-111111111111") {
    return Json{{"id", id}, {"name", "Moor"}, {"storageKey", key_b64}, {"issuer", "http://127.0.0.1:8787"}}.dump();
}

// Every bad configuration, a non-object included, gets the storage-key sentence and creates no
// store file. A missing config gets the system's text for ENOENT.
TEST_F(StartRoad, RefusesBadConfigurationsInOrder) {
    struct Case {
        std::string name;
        std::string config;
        std::string message;
    };
    const std::string key32 = base64_encode(std::string(32, 'k'));
    const Case cases[] = {
        {"short key", config_text(base64_encode(std::string(31, 'k'))), "Storage key must be 32 bytes"},
        {"long key", config_text(base64_encode(std::string(33, 'k'))), "Storage key must be 32 bytes"},
        {"no key", Json{{"id", "x"}}.dump(), "Storage key must be 32 bytes"},
        {"not an object", "[1,2]", "Storage key must be 32 bytes"},
    };
    for (const Case& c : cases) {
        // The same server.json is overwritten for each case.
        write(dir_ / "server.json", c.config);
        auto r = open_community(dir_ / "server.json");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "community.enc")) << c.name;
    }
    auto missing = open_community(dir_ / "absent.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, os_error_text(ENOENT));
}

// The first open creates both the store and the lock file. Leaving the inner scope drops r and its
// lock, so the reopen below succeeds.
TEST_F(StartRoad, FirstStartCreatesTheStoreAndASecondOpensIt) {
    write(dir_ / "server.json", config_text(base64_encode(std::string(32, 'k'))));
    {
        auto r = open_community(dir_ / "server.json");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(std::filesystem::exists(dir_ / "community.enc"));
        EXPECT_TRUE(std::filesystem::exists(dir_ / "community.lock"));
        EXPECT_EQ(r->store.document()["id"], "11111111-1111-4111-8111-111111111111");
        // While this one holds the lock, a second start on the same folder is refused.
        auto again = open_community(dir_ / "server.json");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, "Another process owns this instance");
    }
    auto reopened = open_community(dir_ / "server.json");
    ASSERT_TRUE(reopened) << reopened.error().message;
    // The reopened store still holds the name taken from the config on first start.
    EXPECT_EQ(reopened->store.document()["name"], "Moor");
}

TEST_F(StartRoad, StoreOfAnotherCommunityIsRefusedAndLeftAlone) {
    const std::string key = base64_encode(std::string(32, 'k'));
    write(dir_ / "server.json", config_text(key));
    { ASSERT_TRUE(open_community(dir_ / "server.json")); }
    std::ifstream before_in(dir_ / "community.enc", std::ios::binary);
    std::string before((std::istreambuf_iterator<char>(before_in)), {});
    // Same key, different community id.
    write(dir_ / "server.json", config_text(key, "22222222-2222-4222-8222-222222222222"));
    auto r = open_community(dir_ / "server.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Store identity mismatch");
    std::ifstream after_in(dir_ / "community.enc", std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(after_in)), {});
    // The refused store's bytes are unchanged.
    EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace bm
