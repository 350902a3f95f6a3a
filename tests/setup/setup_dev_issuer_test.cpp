#include "setup/setup.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/outbound_http_test_server.hpp"
#include "setup/platform.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using test::SeenRequest;
using test::StubHttpServer;
using test::StubReply;

const std::string kKeySet =
    R"({"keys":[{"crv":"P-256","kty":"EC","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}]})";

// A stand-in development platform on its fixed address.
class DevPlatform : public ::testing::Test {
protected:
    void start(StubReply reply) {
        server_ = std::make_unique<StubHttpServer>([reply](const SeenRequest&) { return reply; }, 8787);
        // GTEST_SKIP only returns from start(), so each test checks IsSkipped() itself before
        // going on.
        if (server_->bind_errno() == EADDRINUSE) GTEST_SKIP() << "127.0.0.1:8787 is taken by another program";
        ASSERT_EQ(server_->bind_errno(), 0);
    }
    Status run(std::string& printed) {
        testing::internal::CaptureStdout();
        Status st = run_setup(config_, "Moor", std::string(kDevelopmentPlatformOrigin));
        printed = testing::internal::GetCapturedStdout();
        return st;
    }

    test::TempDir dir_;
    // The moor folder does not exist yet; setup has to create it.
    fs::path config_ = dir_.path() / "moor" / "server.json";
    std::unique_ptr<StubHttpServer> server_;
};

TEST_F(DevPlatform, SetupFetchesTheKeySetFromTheDevelopmentIssuer) {
    StubReply reply;
    reply.chunks = {kKeySet};
    start(reply);
    if (IsSkipped()) return;
    std::string printed;
    Status st = run(printed);
    ASSERT_TRUE(st.ok()) << st.error().message;

    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/.well-known/jwks.json");
    // The Host header shows the request really went to the fixed development address.
    EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:8787");

    Result<Json> written = parse_json([&] {
        std::ifstream in(config_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }());
    ASSERT_TRUE(written.ok());
    std::string id(str_field(*written, "id"));
    // The issuer written is the development origin with no trailing path.
    EXPECT_EQ(str_field(*written, "issuer"), "http://127.0.0.1:8787");
    EXPECT_EQ(printed, "Community " + id + " configured. Owner code file: " +
                           (config_.parent_path() / "setup-code.txt").string() + "\n");
}

TEST_F(DevPlatform, RedirectingPlatformIsRefused) {
    StubReply reply;
    reply.status = 302;
    reply.reason = "Found";
    reply.headers = {{"Location", "http://127.0.0.1:8787/other.json"}};
    start(reply);
    if (IsSkipped()) return;
    std::string printed;
    Status st = run(printed);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), Failure("Download failed"));
    // A single request shows the Location was not followed; the empty output and the missing file
    // show nothing was written.
    EXPECT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(fs::exists(config_));
}

}  // namespace
}  // namespace bm
