/*
 * Tests run_setup, which checks a community name and an issuer, makes the configuration's folder
 * and fetches the platform key set. It then writes an owner code file and a server.json holding
 * the id, issuer, name, public JWK, a SHA-256 hash of the owner code and a new storage key.
 * SetupRun swaps the fetch for a lambda that records each URL and returns answer, and supplies
 * FixedIds and an ostringstream so ids and output are predictable. KeySetRequest routes the fetch
 * through the real fetch_platform_key_set to a stub server. The checked order: name before path,
 * issuer before folder, existing configuration before any request, folder before request, key set
 * before files, code file before configuration.
 */
#include "setup/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/outbound_http_test_server.hpp"
#include "common/random.hpp"
#include "setup/platform.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using test::Framing;
using test::SeenRequest;
using test::StubHttpServer;
using test::StubReply;

constexpr const char* kDevIssuer = "http://127.0.0.1:8787";
constexpr const char* kFixedId = "0b9a8c52-6d1e-4f3a-9b7c-2d4e6f8a0c1e";
const std::string kJwk =
    R"({"alg":"ES256","crv":"P-256","kid":"k1","kty":"EC","use":"sig","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";
const std::string kKeySet = R"({"keys":[)" + kJwk + "]}";

// Every new id is the same, so the printed line can be compared with literal text.
struct FixedIds : IdSource {
    std::string new_id() override { return kFixedId; }
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps the permission and special bits; a failing stat is recorded as a test failure rather than
// stopping the test.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Hex SHA-256 of the owner code, used to check setupHash; hex_encode receives the raw digest
// bytes.
std::string sha256_hex(const std::string& text) {
    unsigned char digest[32];
    unsigned size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// A setup run with a stand-in key-set request that records every URL it is asked for.
class SetupRun : public ::testing::Test {
protected:
    Status run(const fs::path& config, const std::string& name, const std::string& issuer = kDevIssuer) {
        // Captures this, so each call appends its URL to fetched and returns whatever answer holds
        // at call time; tests change answer between runs.
        SetupContext context{[this](const std::string& url) -> Result<std::string> {
                                 fetched.push_back(url);
                                 return answer;
                             },
                             out, ids};
        return run_setup(config, name, issuer, context);
    }

    // Both paths follow folder, so a test that changes folder before run() gets fresh paths.
    fs::path config() const { return dir.path() / folder / "server.json"; }
    fs::path code_file() const { return dir.path() / folder / "setup-code.txt"; }

    test::TempDir dir;
    std::string folder = "community";
    std::ostringstream out;
    FixedIds ids;
    // Defaults to a valid one-key set, so only refusal tests need to set it.
    Result<std::string> answer = kKeySet;
    std::vector<std::string> fetched;
};

TEST_F(SetupRun, WritesTheConfigurationAndTheOwnerCode) {
    // With umask 0, a file created with wider permissions would keep them, so the 0600 checks
    // below prove setup sets the mode itself.
    mode_t old_mask = ::umask(0);  // the files must be private whatever the umask
    Status st = run(config(), "  Moor Folk  ");
    ::umask(old_mask);
    ASSERT_TRUE(st.ok()) << st.error().message;

    // The key-set URL is the issuer with /.well-known/jwks.json appended.
    EXPECT_EQ(fetched, std::vector<std::string>{"http://127.0.0.1:8787/.well-known/jwks.json"});
    EXPECT_EQ(out.str(), std::string("Community ") + kFixedId + " configured. Owner code file: " +
                             code_file().string() + "\n");

    std::string code_text = read_file(code_file());
    // 32 URL-safe, unpadded Base64 characters plus a newline; 32 characters of 6 bits each carry
    // 24 bytes.
    ASSERT_EQ(code_text.size(), 33u);
    ASSERT_EQ(code_text.back(), '\n');
    std::string code = code_text.substr(0, 32);
    EXPECT_TRUE(base64_decode(code, Base64Alphabet::url_safe, Base64Padding::unpadded).ok()) << code;

    std::string text = read_file(config());
    Result<Json> parsed = parse_json(text);
    ASSERT_TRUE(parsed.ok());
    std::string storage_key(str_field(*parsed, "storageKey"));
    Result<Bytes> key = base64_decode(storage_key);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->size(), 32u);
    std::string hash(str_field(*parsed, "setupHash"));
    // The hash covers the code without its trailing newline.
    EXPECT_EQ(hash, sha256_hex(code));

    // The exact text fixes the layout: two-space indent, this field order, the name kept
    // untrimmed, the JWK copied field for field, and no trailing newline.
    const std::string expected = std::string("{\n") +
                                 "  \"id\": \"" + kFixedId + "\",\n" +
                                 "  \"issuer\": \"http://127.0.0.1:8787\",\n" +
                                 "  \"name\": \"  Moor Folk  \",\n" +
                                 "  \"publicJwk\": {\n" +
                                 "    \"alg\": \"ES256\",\n" +
                                 "    \"crv\": \"P-256\",\n" +
                                 "    \"kid\": \"k1\",\n" +
                                 "    \"kty\": \"EC\",\n" +
                                 "    \"use\": \"sig\",\n" +
                                 "    \"x\": \"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU\",\n" +
                                 "    \"y\": \"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0\"\n" +
                                 "  },\n" +
                                 "  \"setupHash\": \"" + hash + "\",\n" +
                                 "  \"storageKey\": \"" + storage_key + "\"\n" +
                                 "}";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(mode_of(config()), 0600u);
    EXPECT_EQ(mode_of(code_file()), 0600u);
}

// Both runs use the same FixedIds, yet storage key and owner code must differ, so they are not
// derived from the id.
TEST_F(SetupRun, EachRunDrawsNewSecrets) {
    fs::path other = dir.path() / "second" / "server.json";
    ASSERT_TRUE(run(config(), "One").ok());
    ASSERT_TRUE(run(other, "Two").ok());
    Result<Json> a = parse_json(read_file(config()));
    Result<Json> b = parse_json(read_file(other));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(str_field(*a, "storageKey"), str_field(*b, "storageKey"));
    EXPECT_NE(read_file(code_file()), read_file(other.parent_path() / "setup-code.txt"));
}

TEST_F(SetupRun, OnlyTheTwoKnownIssuersAreAccepted) {
    const std::string refused[] = {
        "https://brindlemoor.app/", "http://127.0.0.1:8787/", "http://localhost:8787", "https://127.0.0.1:8787",
        "HTTPS://brindlemoor.app", "http://brindlemoor.app",  "",
    };
    for (const auto& issuer : refused) {
        Status st = run(config(), "Moor", issuer);
        ASSERT_FALSE(st.ok()) << issuer;
        EXPECT_EQ(st.error(), Failure("Unsupported platform issuer")) << issuer;
    }
    // No request was made and no folder was created for any refused issuer, so the issuer is
    // judged before anything else happens.
    EXPECT_TRUE(fetched.empty());
    EXPECT_FALSE(fs::exists(config().parent_path()));

    Status st = run(config(), "Moor", std::string(kPlatformOrigin));
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(fetched, std::vector<std::string>{"https://brindlemoor.app/.well-known/jwks.json"});
}

TEST_F(SetupRun, CommunityNameRule) {
    // The limit counts characters, not bytes: 60 two-byte é characters (120 bytes) pass, while 61
    // of them are refused.
    const std::string sixty(60, 'a');
    std::string sixty_wide;
    for (int i = 0; i < 60; ++i) sixty_wide += "\xC3\xA9";  // é, two bytes each
    struct Case {
        std::string name;
        bool accepted;
    };
    // " " + sixty is refused at 61 characters, so the length is counted on the untrimmed name; an
    // all-white-space name is refused even though "  Moor  " is kept as given.
    const Case cases[] = {
        {sixty, true},
        {" " + sixty, false},
        {sixty + "a", false},
        {sixty_wide, true},
        {sixty_wide + "\xC3\xA9", false},
        {"   ", false},
        {"", false},
        {"\t\n\xE3\x80\x80", false},  // tab, line feed, ideographic space: all white space
        {"  Moor  ", true},
        {"x", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own folder, so an accepted case does not turn later cases into an
        // existing configuration.
        fs::path path = dir.path() / ("c" + std::to_string(n++)) / "server.json";
        Status st = run(path, c.name);
        if (c.accepted) {
            ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message;
            Result<Json> written = parse_json(read_file(path));
            ASSERT_TRUE(written.ok());
            EXPECT_EQ(str_field(*written, "name"), c.name);
        } else {
            ASSERT_FALSE(st.ok()) << c.name;
            EXPECT_EQ(st.error(), Failure("Invalid community name")) << c.name;
            // A refused name leaves no folder behind.
            EXPECT_FALSE(fs::exists(path.parent_path())) << c.name;
        }
    }
}

TEST_F(SetupRun, ExistingConfigurationIsPreservedWithoutARequest) {
    fs::create_directories(config().parent_path());
    {
        std::ofstream f(config());
        f << "operator's own";
    }
    fs::path folder_named_like_config = dir.path() / "folder.json";
    fs::create_directories(folder_named_like_config);

    // A file and a folder at the configuration path both count as existing: the run succeeds,
    // prints the notice and fetches nothing.
    for (const fs::path& path : {config(), folder_named_like_config}) {
        // out is cleared so each path's notice is checked on its own.
        out.str("");
        Status st = run(path, "Moor");
        ASSERT_TRUE(st.ok()) << path << ": " << st.error().message;
        EXPECT_EQ(out.str(), "Existing configuration preserved\n");
    }
    EXPECT_TRUE(fetched.empty());
    EXPECT_EQ(read_file(config()), "operator's own");
    EXPECT_FALSE(fs::exists(code_file()));

    // The name is judged before the path is looked at.
    out.str("");
    Status st = run(config(), "   ");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), Failure("Invalid community name"));
    EXPECT_EQ(out.str(), "");
}

TEST_F(SetupRun, KeySetRefusals) {
    const Failure invalid_keys("Invalid platform verification keys");
    const Failure unexpected("Unexpected platform key");
    const std::string ec = R"({"kty":"EC","crv":"P-256","x":"a","y":"b"})";
    struct Case {
        const char* label;
        std::string body;
        std::optional<Failure> expected;  // nothing: the JSON reader's own error
    };
    // The first five fail the shape check on keys; the next nine have a keys array but no single
    // acceptable key (none, two, wrong type or curve, lower-case kty, any d member even when null,
    // non-object, non-text kty); the last three never parse.
    const std::vector<Case> cases = {
        {"keys is an object", R"({"keys":{"kty":"EC"}})", invalid_keys},
        {"keys missing", R"({"other":[]})", invalid_keys},
        {"keys is text", R"({"keys":"EC"})", invalid_keys},
        {"document is an array", "[" + ec + "]", invalid_keys},
        {"document is a number", "42", invalid_keys},
        {"no key", R"({"keys":[]})", unexpected},
        {"two keys", R"({"keys":[)" + ec + "," + ec + "]}", unexpected},
        {"rsa key", R"({"keys":[{"kty":"RSA","n":"x","e":"AQAB"}]})", unexpected},
        {"p-384 key", R"({"keys":[{"kty":"EC","crv":"P-384","x":"a","y":"b"}]})", unexpected},
        {"lower-case kty", R"({"keys":[{"kty":"ec","crv":"P-256"}]})", unexpected},
        {"private part", R"({"keys":[{"kty":"EC","crv":"P-256","x":"a","y":"b","d":"secret"}]})", unexpected},
        {"null private part", R"({"keys":[{"kty":"EC","crv":"P-256","d":null}]})", unexpected},
        {"key is not an object", R"({"keys":["EC"]})", unexpected},
        {"kty not text", R"({"keys":[{"kty":["EC"],"crv":"P-256"}]})", unexpected},
        {"not JSON", "<html>", std::nullopt},
        {"trailing text", kKeySet + " x", std::nullopt},
        {"empty body", "", std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A separate folder per case, because the folder is made before the request.
        fs::path path = dir.path() / ("k" + std::to_string(n++)) / "server.json";
        answer = c.body;
        Status st = run(path, "Moor");
        ASSERT_FALSE(st.ok()) << c.label;
        if (c.expected) {
            EXPECT_EQ(st.error(), *c.expected) << c.label;
        } else {
            // An unparsable body must surface the JSON reader's error: non-empty and not one of
            // the two key-set messages.
            EXPECT_NE(st.error(), invalid_keys) << c.label;
            EXPECT_NE(st.error(), unexpected) << c.label;
            EXPECT_FALSE(st.error().message.empty()) << c.label;
        }
        // Nothing is written before the key set has passed; only the folder may have been made.
        EXPECT_FALSE(fs::exists(path)) << c.label;
        EXPECT_FALSE(fs::exists(path.parent_path() / "setup-code.txt")) << c.label;
    }
}

TEST_F(SetupRun, RequestFailurePassesThroughUnchanged) {
    // A failing fetch comes back from run_setup with its text unchanged.
    answer = Failure("Download exceeds limit");
    Status st = run(config(), "Moor");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), Failure("Download exceeds limit"));
    EXPECT_TRUE(fs::is_directory(config().parent_path()));  // made before the request
    EXPECT_FALSE(fs::exists(code_file()));
    EXPECT_EQ(out.str(), "");
}

TEST_F(SetupRun, ExistingOwnerCodeFileStopsTheRun) {
    fs::create_directories(code_file().parent_path());
    {
        std::ofstream f(code_file());
        f << "old code\n";
    }
    Status st = run(config(), "Moor");
    ASSERT_FALSE(st.ok());
    // The owner code file is created exclusively, so an existing one is left intact and EEXIST
    // ends the run before the configuration is written.
    EXPECT_EQ(st.error(), Failure(os_error_text(EEXIST)));
    EXPECT_EQ(read_file(code_file()), "old code\n");
    EXPECT_FALSE(fs::exists(config()));
}

TEST_F(SetupRun, FailedConfigurationWriteKeepsTheOwnerCodeFile) {
    // A dangling link at the configuration path: no metadata, yet exclusive creation must refuse it.
    fs::create_directories(config().parent_path());
    fs::create_symlink(dir.path() / "nowhere", config());
    Status st = run(config(), "Moor");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), Failure(os_error_text(EEXIST)));
    // The code file written first stays behind after the configuration write fails.
    EXPECT_TRUE(fs::exists(code_file()));
    // The link's target was never created, so the write did not follow the link.
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    EXPECT_EQ(out.str(), "");
}

TEST_F(SetupRun, FolderThatCannotBeMadeIsTheSystemsError) {
    {
        std::ofstream f(dir.path() / "plain-file");
        f << "x";
    }
    // Creating a folder under a regular file fails with ENOTDIR, which is reported as the system
    // text before any fetch.
    Status st = run(dir.path() / "plain-file" / "sub" / "server.json", "Moor");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), Failure(os_error_text(ENOTDIR)));
    EXPECT_TRUE(fetched.empty());
}

TEST_F(SetupRun, BareFileNameUsesTheWorkingFolder) {
    fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    Status st = run("server.json", "Moor");
    // The working folder is restored before any assertion can return early.
    fs::current_path(previous);
    ASSERT_TRUE(st.ok()) << st.error().message;
    // With a bare config name, the code file's path is printed as setup-code.txt with no folder
    // part.
    EXPECT_EQ(out.str(), std::string("Community ") + kFixedId + " configured. Owner code file: setup-code.txt\n");
    EXPECT_TRUE(fs::exists(dir.path() / "setup-code.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "server.json"));
}

// The real key-set request against a stand-in platform on a free port: the URL setup asks for is checked,
// then sent to the stand-in instead.
class KeySetRequest : public SetupRun {
protected:
    // The lambda still records the URL setup asks for, but downloads from the stub server's own
    // base URL, so the real status and size checks run on a free port.
    Status run_against(StubHttpServer& server) {
        SetupContext context{[&](const std::string& url) -> Result<std::string> {
                                 fetched.push_back(url);
                                 return fetch_platform_key_set(server.base_url() + "/.well-known/jwks.json");
                             },
                             out, ids};
        return run_setup(config(), "Moor", kDevIssuer, context);
    }
};

TEST_F(KeySetRequest, StatusAndSizeOfTheAnswer) {
    // Pads the body with spaces to exactly kKeySetBodyLimit bytes, the 16384 named in the labels,
    // so one more byte must be refused.
    std::string padded_key_set = kKeySet + std::string(kKeySetBodyLimit - kKeySet.size(), ' ');
    struct Case {
        const char* label;
        int status;
        std::vector<std::string> chunks;
        Framing framing;
        std::optional<Failure> expected;
    };
    // Both framings are tried at the limit and one byte over, so the limit holds when the size is
    // announced and when it is not.
    const std::vector<Case> cases = {
        {"ok", 200, {kKeySet}, Framing::content_length, std::nullopt},
        {"exactly 16384 bytes, chunked", 200, {padded_key_set}, Framing::chunked, std::nullopt},
        {"16385 bytes", 200, {padded_key_set + " "}, Framing::content_length, Failure("Download exceeds limit")},
        {"16385 bytes, chunked", 200, {padded_key_set, " "}, Framing::chunked, Failure("Download exceeds limit")},
        {"redirect", 302, {}, Framing::content_length, Failure("Download failed")},
        {"not found", 404, {R"({"error":"missing"})"}, Framing::content_length, Failure("Download failed")},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new folder per case, because config() and code_file() follow folder.
        folder = "case" + std::to_string(n++);
        StubHttpServer server([&](const SeenRequest&) {
            StubReply r;
            r.status = c.status;
            r.chunks = c.chunks;
            r.framing = c.framing;
            // The relative Location is not followed: each case must see exactly one request.
            if (c.status == 302) r.headers = {{"Location", "/elsewhere"}};
            return r;
        });
        ASSERT_EQ(server.bind_errno(), 0);
        Status st = run_against(server);
        if (c.expected) {
            ASSERT_FALSE(st.ok()) << c.label;
            EXPECT_EQ(st.error(), *c.expected) << c.label;
            EXPECT_FALSE(fs::exists(code_file())) << c.label;
        } else {
            ASSERT_TRUE(st.ok()) << c.label << ": " << st.error().message;
            EXPECT_TRUE(fs::exists(config())) << c.label;
        }
        EXPECT_EQ(server.requests().size(), 1u) << c.label;
        EXPECT_EQ(server.requests()[0].target, "/.well-known/jwks.json") << c.label;
    }
}

TEST_F(KeySetRequest, HttpsPlatform) {
    test::TempDir pki;
    test::TlsFiles leaf = test::make_test_pki(pki.path());
    // Points the TLS client at the test CA for this scope only, so the stub's leaf certificate is
    // trusted.
    test::ScopedEnv trust("SSL_CERT_FILE", (pki.path() / "ca.pem").string());
    StubHttpServer server(
        [](const SeenRequest&) {
            StubReply r;
            r.chunks = {kKeySet};
            return r;
        },
        0, leaf);
    ASSERT_EQ(server.bind_errno(), 0);
    Status st = run_against(server);
    ASSERT_TRUE(st.ok()) << st.error().message;
    Result<Json> written = parse_json(read_file(config()));
    ASSERT_TRUE(written.ok());
    Result<Json> jwk = parse_json(kJwk);
    ASSERT_TRUE(jwk.ok());
    // Compared as JSON, not as text, with the one key in the answer.
    EXPECT_TRUE(json_equal((*written)["publicJwk"], *jwk));
}

}  // namespace
}  // namespace bm
