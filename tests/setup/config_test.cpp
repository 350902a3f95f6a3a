/*
 * Tests read_config, which loads a JSON configuration file and decodes its storageKey from
 * standard Base64, and check_storage_key, which enforces the 32-byte length as a separate step.
 * Each ConfigTest makes its own temporary folder and removes it when the test ends. write() puts
 * the text under test at server.json in that folder, and read_config is called on that path. The
 * tests show that layout and field order don't matter, and that documents without a usable key
 * still load with an empty or wrong-length key. They also show that parse and decode refusals
 * carry the JSON and Base64 readers' own failures, and that data_folder is the configuration
 * file's parent.
 */
#include "setup/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace bm {
namespace {

// 32 bytes 0x00..0x1f in standard Base64.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Builds the bytes 0 through 31 that kKey encodes, so a decoded key can be compared byte for byte.
Bytes key_bytes() {
    Bytes b;
    for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

class ConfigTest : public testing::Test {
protected:
    ConfigTest() {
        // mkdtemp rewrites the six trailing X's in place, so it needs a writable copy of the
        // pattern, hence the std::string and .data().
        std::string pattern = (std::filesystem::path(testing::TempDir()) / "bm-config-XXXXXX").string();
        dir = mkdtemp(pattern.data());
    }
    ~ConfigTest() override {
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing inside a destructor; a failed
        // removal is ignored.
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path write(const std::string& text) {
        auto path = dir / "server.json";
        // Every call truncates and rewrites the same server.json, so loops over cases reuse one
        // file; binary mode keeps the CR-LF and tab bytes exactly as given.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path dir;
};

TEST_F(ConfigTest, ReadsAnyLayoutOfTheSameDocument) {
    const std::string as_written =
        "{\n  \"id\": \"5f0c7d43-2a55-4c3e-9b0e-0d6d8c6e8f11\",\n  \"issuer\": \"https://brindlemoor.app\",\n"
        "  \"name\": \"Moor\",\n  \"storageKey\": \"" + kKey + "\"\n}";
    // Leading and trailing white space, CR-LF, extra fields and a different key order must all
    // read as the same document.
    const std::string reordered = " \r\n{\"storageKey\":\"" + kKey +
                                  "\",\"region\":\"eu\",\"name\":\"Moor\",\"iceServers\":[],"
                                  "\"issuer\":\"https://brindlemoor.app\",\"id\":\"5f0c7d43-2a55-4c3e-9b0e-0d6d8c6e8f11\"}\n\t";
    for (const auto& text : {as_written, reordered}) {
        auto loaded = read_config(write(text));
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
        EXPECT_EQ(loaded->storage_key, key_bytes());
        EXPECT_EQ(str_field(loaded->config, "id"), "5f0c7d43-2a55-4c3e-9b0e-0d6d8c6e8f11");
        EXPECT_TRUE(check_storage_key(loaded->storage_key).ok());
    }
}

// Documents that read fine but carry no usable key: the length test is what refuses them.
TEST_F(ConfigTest, KeyLengthIsTestedSeparately) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t key_bytes;
    };
    // Each case parses and decodes without error; key_bytes is the length read_config stores, 0
    // whenever there is no string storageKey, even for a non-object document.
    const Case cases[] = {
        {"array", "[1, 2, 3]", 0},
        {"text", "\"storageKey\"", 0},
        {"null", "null", 0},
        {"no key", "{\"id\": \"x\"}", 0},
        {"key is a number", "{\"storageKey\": 12}", 0},
        {"31 bytes", "{\"storageKey\": \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==\"}", 31},
        {"33 bytes", "{\"storageKey\": \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\"}", 33},
    };
    for (const auto& c : cases) {
        auto loaded = read_config(write(c.text));
        ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message;
        EXPECT_EQ(loaded->storage_key.size(), c.key_bytes) << c.name;
        // The same failure for 0, 31 and 33 bytes shows that only exactly 32 passes.
        EXPECT_EQ(check_storage_key(loaded->storage_key).error(), Failure("Storage key must be 32 bytes")) << c.name;
    }
}

TEST_F(ConfigTest, RefusalsUseTheComponentsOwnText) {
    struct Case {
        const char* name;
        std::string text;
        Failure expected;
    };
    // Dropping the final '=' leaves valid characters but no padding, which the standard decoder is
    // expected to refuse.
    const std::string unpadded = kKey.substr(0, kKey.size() - 1);
    const std::string spaced = kKey.substr(0, 8) + " " + kKey.substr(8);
    // Each expected failure is computed by calling parse_json or base64_decode on the same input,
    // so read_config must pass those errors through unchanged rather than substitute its own text.
    const Case cases[] = {
        {"not JSON", "{\"id\": ", parse_json("{\"id\": ").error()},
        {"trailing text", "{} {}", parse_json("{} {}").error()},
        {"empty file", "", parse_json("").error()},
        {"key without its padding", "{\"storageKey\": \"" + unpadded + "\"}", base64_decode(unpadded).error()},
        {"key with white space", "{\"storageKey\": \"" + spaced + "\"}", base64_decode(spaced).error()},
        {"key in the URL-safe alphabet", "{\"storageKey\": \"_-_-\"}", base64_decode("_-_-").error()},
    };
    for (const auto& c : cases) {
        auto loaded = read_config(write(c.text));
        ASSERT_FALSE(loaded.ok()) << c.name;
        EXPECT_EQ(loaded.error(), c.expected) << c.name;
        // A decode refusal must never be reported as the length rule.
        EXPECT_NE(loaded.error().message, "Storage key must be 32 bytes") << c.name;
    }
}

TEST_F(ConfigTest, UnreadableFileGivesTheSystemTextWithoutPath) {
    // The failure is the system's message alone, with no path, both for a missing file and for a
    // folder opened as a file.
    EXPECT_EQ(read_config(dir / "absent.json").error(), Failure("No such file or directory"));
    EXPECT_EQ(read_config(dir).error(), Failure("Is a directory"));
}

TEST(DataFolder, IsTheConfigurationFilesFolder) {
    struct Case {
        std::string config;
        std::string folder;
    };
    const Case cases[] = {
        {"server.json", ""},
        {"communities/moor/server.json", "communities/moor"},
        {"/srv/moor/server.json", "/srv/moor"},
        {"/server.json", "/"},
    };
    // A bare file name gives an empty path, and a file at the root gives "/".
    for (const auto& c : cases) EXPECT_EQ(data_folder(c.config), std::filesystem::path(c.folder)) << c.config;
}

}  // namespace
}  // namespace bm
