/*
 * Tests how ICE settings are loaded from the config JSON and the environment. The three setups are
 * static servers alone, an own TURN relay with a secret from a variable or a file, or a relay
 * service with a key id and a token file. Environment access goes through an EnvLookup, so most
 * tests pass a map through lookup(), and files are written to a per-test temporary directory. A
 * refusal table checks which sentence the first failing rule produces. Further tables check
 * lifetime and transport defaults, the secret file reader, server-shape validation, and how the
 * process environment treats invalid UTF-8.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "common/outbound_http_test_server.hpp"
#include "ice/internal/text.hpp"
#include "ice/settings.hpp"

namespace bm {
namespace {

using Env = std::map<std::string, std::string>;

// The map is copied into the closure, so the lookup stays valid after env goes away. A name
// missing from the map is unset, while an empty value still counts as set.
EnvLookup lookup(const Env& env) {
    return [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

// 40 bytes, inside the 32-256 byte secret range that the refusal cases mark out.
const std::string kSecret(40, 'k');
// Accepted as a token, so its punctuation (. - _ + / = ~) is allowed, unlike the '!' in bad-token.
const std::string kToken = "tok.en-TOKEN_with+all/chars=~0123456789abcd";

// Each index gives a distinct host.
Json stun(int i = 0) { return Json{{"urls", Json::array({"stun:stun" + std::to_string(i) + ".example:3478"})}}; }
Json stun_list(int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(stun(i));
    return list;
}
// update() merges extra into the section, so a case can add credentialTtlSeconds or override urls.
Json turn_section(Json extra = Json::object()) {
    Json section{{"urls", Json::array({"turn:relay.example:3478", "turns:relay.example:5349"})}};
    section.update(extra);
    return section;
}

// One place for the files that cases refer to by name.
class RelaySettingsTest : public ::testing::Test {
protected:
    // Binary mode keeps CR and LF bytes exactly as given. The temporary stream closes the file
    // when it is destroyed, before the path is returned.
    std::string write(const std::string& name, const std::string& content) {
        const auto path = dir_.path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    // Builds a path in the directory without creating anything there.
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

    test::TempDir dir_;
};

struct RefusalCase {
    const char* name;
    Json config;
    Env env;
    const char* sentence;
};

TEST_F(RelaySettingsTest, RefusalsNameTheFirstFailingRule) {
    const std::string token_file = write("token", kToken + "\n");
    // 40 bytes whose last byte is '!', so only the character rule fails.
    const std::string bad_token_file = write("bad-token", std::string(39, 'a') + "!");
    // 31 bytes. The expected sentence matches what the secret file reader gives for 31 bytes, so
    // the token file is held to the same size rule.
    const std::string short_token_file = write("short-token", std::string(31, 'a'));
    const std::string secret_file = write("secret", kSecret);
    const Env service_env{{"BRINDLEMOOR_CLOUDFLARE_TURN_KEY_ID", "key-1_A"},
                          {"BRINDLEMOOR_CLOUDFLARE_TURN_TOKEN_FILE", token_file}};
    const Env relay_env{{"BRINDLEMOOR_TURN_SECRET", kSecret}};
    Json stun_with_space = Json::array({Json{{"urls", Json::array({"stun: stun.example:3478"})}}});
    Json turns_static = Json::array({Json{{"urls", Json::array({"turns:relay.example:5349"})}}});
    Json one_stun_turn{{"urls", Json::array({"stun:relay.example:3478"})}};
    auto with = [](Env env, const std::string& key, const std::string& value) {
        env[key] = value;
        return env;
    };

    // The service section selects the service whenever its key is present, even with a null value.
    // Nine static servers are refused on their own, eight with an own relay, and seven with the
    // service. Lifetimes below 600 are refused for both relay kinds, as are lifetimes above 86400
    // for the own relay and above 172800 for the service. An empty TURN secret counts as set: it
    // is refused as unconfigured without a relay and as invalid with one.
    const std::vector<RefusalCase> cases = {
        {"static servers not a list", Json{{"iceServers", Json::object()}}, {}, "Invalid static ICE configuration"},
        {"static servers null", Json{{"iceServers", nullptr}}, {}, "Invalid static ICE configuration"},
        {"nine static servers", Json{{"iceServers", stun_list(9)}}, {}, "Too many ICE servers"},
        {"space after the scheme", Json{{"iceServers", stun_with_space}}, {}, "Invalid ICE URL"},
        {"static server without urls", Json{{"iceServers", Json::array({Json{{"username", "u"}}})}}, {},
         "Invalid ICE URLs"},
        {"both secret sources", Json::object(),
         with(relay_env, "BRINDLEMOOR_TURN_SECRET_FILE", secret_file), "Choose one TURN secret source"},
        {"secret without any relay", Json::object(), relay_env, "TURN secret requires configuration"},
        {"empty secret still counts as set", Json::object(), Env{{"BRINDLEMOOR_TURN_SECRET", ""}},
         "TURN secret requires configuration"},
        {"both providers", Json{{"turn", turn_section()}, {"cloudflareTurn", nullptr}}, service_env,
         "Choose one relay provider"},
        {"service with a TURN secret", Json{{"cloudflareTurn", nullptr}},
         with(service_env, "BRINDLEMOOR_TURN_SECRET", kSecret), "Choose one relay provider"},
        {"service with seven static servers", Json{{"cloudflareTurn", nullptr}, {"iceServers", stun_list(7)}},
         service_env, "Cloudflare only permits additional static STUN servers"},
        {"service with a static turns server", Json{{"cloudflareTurn", nullptr}, {"iceServers", turns_static}},
         service_env, "Cloudflare only permits additional static STUN servers"},
        {"service without key id", Json{{"cloudflareTurn", nullptr}},
         Env{{"BRINDLEMOOR_CLOUDFLARE_TURN_TOKEN_FILE", token_file}}, "Cloudflare TURN key ID missing"},
        {"empty key id", Json{{"cloudflareTurn", nullptr}},
         with(service_env, "BRINDLEMOOR_CLOUDFLARE_TURN_KEY_ID", ""), "Invalid Cloudflare key ID"},
        {"key id with a slash", Json{{"cloudflareTurn", nullptr}},
         with(service_env, "BRINDLEMOOR_CLOUDFLARE_TURN_KEY_ID", "a/b"), "Invalid Cloudflare key ID"},
        {"key id of 129 bytes", Json{{"cloudflareTurn", nullptr}},
         with(service_env, "BRINDLEMOOR_CLOUDFLARE_TURN_KEY_ID", std::string(129, 'a')), "Invalid Cloudflare key ID"},
        {"service without token file", Json{{"cloudflareTurn", nullptr}},
         Env{{"BRINDLEMOOR_CLOUDFLARE_TURN_KEY_ID", "k"}}, "Cloudflare token file missing"},
        {"token with a bang", Json{{"cloudflareTurn", nullptr}},
         with(service_env, "BRINDLEMOOR_CLOUDFLARE_TURN_TOKEN_FILE", bad_token_file), "Invalid API token"},
        {"token of 31 bytes", Json{{"cloudflareTurn", nullptr}},
         with(service_env, "BRINDLEMOOR_CLOUDFLARE_TURN_TOKEN_FILE", short_token_file), "Invalid relay secret"},
        {"service lifetime 172801", Json{{"cloudflareTurn", Json{{"credentialTtlSeconds", 172801}}}}, service_env,
         "Invalid relay lifetime"},
        {"service lifetime 599", Json{{"cloudflareTurn", Json{{"credentialTtlSeconds", 599}}}}, service_env,
         "Invalid relay lifetime"},
        {"transport in capitals", Json{{"cloudflareTurn", Json{{"transport", "UDP"}}}}, service_env,
         "Invalid relay transport"},
        {"key id without service", Json{{"turn", turn_section()}},
         with(relay_env, "BRINDLEMOOR_CLOUDFLARE_TURN_KEY_ID", "k"), "Cloudflare secrets require configuration"},
        {"token file without service", Json::object(), Env{{"BRINDLEMOOR_CLOUDFLARE_TURN_TOKEN_FILE", token_file}},
         "Cloudflare secrets require configuration"},
        {"relay without secret", Json{{"turn", turn_section()}}, {}, "TURN secret missing"},
        {"secret of 31 bytes", Json{{"turn", turn_section()}},
         Env{{"BRINDLEMOOR_TURN_SECRET", std::string(31, 'k')}}, "Invalid TURN secret"},
        {"secret with a space", Json{{"turn", turn_section()}},
         Env{{"BRINDLEMOOR_TURN_SECRET", std::string(20, 'k') + " " + std::string(20, 'k')}}, "Invalid TURN secret"},
        {"empty secret", Json{{"turn", turn_section()}}, Env{{"BRINDLEMOOR_TURN_SECRET", ""}}, "Invalid TURN secret"},
        {"secret of 257 bytes", Json{{"turn", turn_section()}},
         Env{{"BRINDLEMOOR_TURN_SECRET", std::string(257, 'k')}}, "Invalid TURN secret"},
        {"relay section not an object", Json{{"turn", "turn:relay.example"}}, relay_env, "Invalid ICE URLs"},
        {"relay with empty urls", Json{{"turn", Json{{"urls", Json::array()}}}}, relay_env, "Invalid ICE URLs"},
        {"relay with a stun url", Json{{"turn", one_stun_turn}}, relay_env, "TURN URL required"},
        {"relay lifetime 599", Json{{"turn", turn_section(Json{{"credentialTtlSeconds", 599}})}}, relay_env,
         "Invalid TURN settings"},
        {"relay lifetime 86401", Json{{"turn", turn_section(Json{{"credentialTtlSeconds", 86401}})}}, relay_env,
         "Invalid TURN settings"},
        {"relay with eight static servers", Json{{"turn", turn_section()}, {"iceServers", stun_list(8)}}, relay_env,
         "Invalid TURN settings"},
    };
    // Only the sentence is checked, not any causes.
    for (const auto& c : cases) {
        auto loaded = load_ice_settings(c.config, lookup(c.env));
        ASSERT_FALSE(loaded.ok()) << c.name;
        EXPECT_EQ(loaded.error().message, c.sentence) << c.name;
    }
}

TEST_F(RelaySettingsTest, StaticServersOnly) {
    // The second entry has an extra key that must come back unchanged.
    const Json servers = Json::array({stun(1), Json{{"urls", Json::array({"stun:b.example"})}, {"extra", 1}}});
    auto loaded = load_ice_settings(Json{{"iceServers", servers}}, lookup({}));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->static_servers, servers);  // extra keys travel unchanged
    EXPECT_FALSE(loaded->relay);
    EXPECT_FALSE(loaded->service);
    // STUN-only static servers give no relay.
    EXPECT_FALSE(relay_available(*loaded));

    auto empty = load_ice_settings(Json::object(), lookup({}));
    ASSERT_TRUE(empty.ok());
    // Without iceServers the list is an empty array, not null.
    EXPECT_TRUE(empty->static_servers.is_array() && empty->static_servers.empty());

    const Json turn_static = Json::array({Json{{"urls", Json::array({"turn:relay.example"})}}});
    auto with_turn = load_ice_settings(Json{{"iceServers", turn_static}}, lookup({}));
    ASSERT_TRUE(with_turn.ok());
    // A turn: URL among the static servers is enough for relay_available.
    EXPECT_TRUE(relay_available(*with_turn));
}

TEST_F(RelaySettingsTest, OwnRelayLifetimes) {
    struct Case {
        Json ttl;
        std::uint64_t expected;
    };
    // Values of the wrong type or sign, such as -5, 7200.5 or "7200", fall back to 3600 instead of
    // being refused. The out-of-range integers 599 and 86401 in the refusal table are refused.
    // nullptr and Json() are both null, so both cases omit the key.
    const std::vector<Case> cases = {{nullptr, 3600},  {600, 600},     {86400, 86400}, {-5, 3600},
                                     {7200.5, 3600},   {"7200", 3600}, {Json(), 3600}};
    for (const auto& c : cases) {
        Json section = turn_section();
        if (!c.ttl.is_null()) section["credentialTtlSeconds"] = c.ttl;
        // Seven static servers with an own relay is the most accepted; the refusal table rejects
        // eight.
        auto loaded = load_ice_settings(Json{{"turn", section}, {"iceServers", stun_list(7)}},
                                        lookup({{"BRINDLEMOOR_TURN_SECRET", kSecret}}));
        ASSERT_TRUE(loaded.ok()) << c.ttl.dump() << ": " << loaded.error().message;
        ASSERT_TRUE(loaded->relay);
        EXPECT_EQ(loaded->relay->credential_ttl_seconds, c.expected) << c.ttl.dump();
        EXPECT_EQ(loaded->relay->secret, kSecret);
        EXPECT_EQ(loaded->relay->urls, section["urls"]);
        EXPECT_TRUE(relay_available(*loaded));
    }
}

TEST_F(RelaySettingsTest, ServiceDefaultsAndChoices) {
    // The token file ends in CRLF, which is stripped before use.
    const Env env{{"BRINDLEMOOR_CLOUDFLARE_TURN_KEY_ID", "key-1_A"},
                  {"BRINDLEMOOR_CLOUDFLARE_TURN_TOKEN_FILE", write("token", kToken + "\r\n")}};
    struct Case {
        Json section;
        std::uint64_t ttl;
        RelayTransport transport;
    };
    // A null or non-object section uses the defaults, 86400 s and all transports. A non-integer
    // lifetime such as 3600.0, or a transport that is not a string, falls back to the defaults in
    // the same way.
    const std::vector<Case> cases = {
        {nullptr, 86400, RelayTransport::all},
        {Json{{"credentialTtlSeconds", 172800}, {"transport", "udp"}}, 172800, RelayTransport::udp},
        {Json{{"credentialTtlSeconds", 600}, {"transport", "tls"}}, 600, RelayTransport::tls},
        {Json{{"credentialTtlSeconds", 3600.0}, {"transport", 7}}, 86400, RelayTransport::all},
        {Json{{"transport", "tcp"}}, 86400, RelayTransport::tcp},
        {"not an object", 86400, RelayTransport::all},
    };
    for (const auto& c : cases) {
        // Six static servers is the most accepted with the service.
        auto loaded = load_ice_settings(Json{{"cloudflareTurn", c.section}, {"iceServers", stun_list(6)}}, lookup(env));
        ASSERT_TRUE(loaded.ok()) << c.section.dump() << ": " << loaded.error().message;
        ASSERT_TRUE(loaded->service);
        EXPECT_FALSE(loaded->relay);
        EXPECT_EQ(loaded->service->credential_ttl_seconds, c.ttl) << c.section.dump();
        EXPECT_EQ(loaded->service->transport, c.transport) << c.section.dump();
        EXPECT_EQ(loaded->service->key_id, "key-1_A");
        EXPECT_EQ(loaded->service->token, kToken);
        EXPECT_TRUE(relay_available(*loaded));
    }
}

TEST_F(RelaySettingsTest, SecretFileBoundaries) {
    const std::string max(256, 'x');
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> secret;  // none: refused with `sentence`
        const char* sentence;
    };
    // One trailing CRLF, LF or CR is stripped; a second line ending, or LF followed by CR, is
    // refused. A 256-byte secret with CRLF is 258 bytes and is read. 259 bytes gets the file-level
    // sentence, so oversized files are refused before their content is checked.
    const std::vector<Case> cases = {
        {"256 bytes and CRLF", max + "\r\n", max, nullptr},
        {"256 bytes and LF", max + "\n", max, nullptr},
        {"256 bytes and CR", max + "\r", max, nullptr},
        {"32 bytes", std::string(32, 'y'), std::string(32, 'y'), nullptr},
        {"257 bytes", max + "x", std::nullopt, "Invalid relay secret"},
        {"two line feeds", std::string(40, 'y') + "\n\n", std::nullopt, "Invalid relay secret"},
        {"LF before CR", std::string(40, 'y') + "\n\r", std::nullopt, "Invalid relay secret"},
        {"259 bytes", max + "xyz", std::nullopt, "Invalid relay secret file"},
        {"a tab inside", std::string(20, 'y') + "\t" + std::string(20, 'y'), std::nullopt, "Invalid relay secret"},
        {"31 bytes", std::string(31, 'y'), std::nullopt, "Invalid relay secret"},
        {"not UTF-8", std::string(40, 'y') + "\xff", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 40"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file.
        auto read = read_relay_secret_file(write("s", c.content), TURN_SECRET_MAX_BYTES);
        if (c.secret) {
            ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message;
            EXPECT_EQ(*read, *c.secret) << c.name;
        } else {
            ASSERT_FALSE(read.ok()) << c.name;
            EXPECT_EQ(read.error().message, c.sentence) << c.name;
        }
    }
}

TEST_F(RelaySettingsTest, SecretPathMustNameARegularFile) {
    const std::string target = write("target", kSecret);
    const std::string link = path("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // The directory, a symlink to a valid secret file and a FIFO are all refused with the same
    // sentence, so links are not followed.
    for (const std::string& p : {dir_.path().string(), link, fifo}) {
        auto read = read_relay_secret_file(p, TURN_SECRET_MAX_BYTES);
        ASSERT_FALSE(read.ok()) << p;
        EXPECT_EQ(read.error().message, "Invalid relay secret file") << p;
    }
    auto missing = read_relay_secret_file(path("missing"), TURN_SECRET_MAX_BYTES);
    ASSERT_FALSE(missing.ok());
    // A missing file reports the system's error text rather than the fixed sentence.
    EXPECT_EQ(missing.error().message, "No such file or directory");

    // The same rules hold through the settings, and no error ever quotes the file.
    auto loaded = load_ice_settings(Json{{"turn", turn_section()}}, lookup({{"BRINDLEMOOR_TURN_SECRET_FILE", link}}));
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, "Invalid relay secret file");
    // The link's target, a regular file, loads through the settings.
    auto from_file =
        load_ice_settings(Json{{"turn", turn_section()}}, lookup({{"BRINDLEMOOR_TURN_SECRET_FILE", target}}));
    ASSERT_TRUE(from_file.ok());
    EXPECT_EQ(from_file->relay->secret, kSecret);
}

TEST(IceServerShape, Table) {
    struct Case {
        const char* name;
        Json servers;
        const char* sentence;  // null: accepted
    };
    // 5 bytes of scheme plus 507 gives 512, the longest URL accepted; the next case adds one byte.
    const std::string long_url = "stun:" + std::string(507, 'a');  // 512 bytes
    // URLs need a lower-case stun:, turn: or turns: scheme, and a bare "stun" of 4 bytes has none.
    // Spaces of any kind are refused, but other control characters pass. Nine URLs in one server
    // are refused, as is a 513-byte credential, while empty credentials are fine.
    const std::vector<Case> cases = {
        {"empty list", Json::array(), nullptr},
        {"extra keys and empty credentials",
         Json::array({Json{{"urls", Json::array({"turns:a.b"})}, {"username", ""}, {"credential", ""}, {"x", 1}}}),
         nullptr},
        {"longest url", Json::array({Json{{"urls", Json::array({long_url})}}}), nullptr},
        {"url of 513 bytes", Json::array({Json{{"urls", Json::array({long_url + "a"})}}}), "Invalid ICE URL"},
        {"url of 4 bytes", Json::array({Json{{"urls", Json::array({"stun"})}}}), "Invalid ICE URL"},
        {"upper-case scheme", Json::array({Json{{"urls", Json::array({"STUN:a.b"})}}}), "Invalid ICE URL"},
        {"http url", Json::array({Json{{"urls", Json::array({"https://a.b"})}}}), "Invalid ICE URL"},
        {"no-break space", Json::array({Json{{"urls", Json::array({"stun:a\u00a0b"})}}}), "Invalid ICE URL"},
        {"ideographic space", Json::array({Json{{"urls", Json::array({"stun:a\u3000b"})}}}), "Invalid ICE URL"},
        {"other control character passes", Json::array({Json{{"urls", Json::array({"stun:a\u0001b"})}}}), nullptr},
        {"url not a string", Json::array({Json{{"urls", Json::array({5})}}}), "Invalid ICE URL"},
        {"empty object", Json::array({Json::object()}), "Invalid ICE URLs"},
        {"not an object", Json::array({"stun:a.b"}), "Invalid ICE URLs"},
        {"urls a string", Json::array({Json{{"urls", "stun:a.b"}}}), "Invalid ICE URLs"},
        {"nine urls", Json::array({Json{{"urls", Json(std::vector<std::string>(9, "stun:a.b"))}}}), "Invalid ICE URLs"},
        {"username a number", Json::array({Json{{"urls", Json::array({"stun:a.b"})}, {"username", 1}}}),
         "Invalid ICE credentials"},
        {"credential of 513 bytes",
         Json::array({Json{{"urls", Json::array({"stun:a.b"})}, {"credential", std::string(513, 'c')}}}),
         "Invalid ICE credentials"},
    };
    for (const auto& c : cases) {
        // validate_ice_servers takes the array's underlying vector, so every case's servers must
        // be a JSON array.
        Status s = validate_ice_servers(c.servers.get_ref<const Json::array_t&>());
        if (!c.sentence) {
            EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().message;
        } else {
            ASSERT_FALSE(s.ok()) << c.name;
            EXPECT_EQ(s.error().message, c.sentence) << c.name;
        }
    }
}

TEST(EnvironmentText, InvalidUtf8CountsAsUnset) {
    // Sets the real process variable to 40 bytes followed by an invalid byte sequence;
    // process_environment must then report it as unset.
    test::ScopedEnv bad("BRINDLEMOOR_TURN_SECRET", std::string(40, 'a') + "\xc3");
    // An empty value is valid UTF-8 and stays set, as the empty string.
    test::ScopedEnv good("BRINDLEMOOR_TURN_SECRET_FILE", std::string(""));
    auto env = process_environment();
    EXPECT_FALSE(env("BRINDLEMOOR_TURN_SECRET"));
    ASSERT_TRUE(env("BRINDLEMOOR_TURN_SECRET_FILE"));
    EXPECT_EQ(*env("BRINDLEMOOR_TURN_SECRET_FILE"), "");
    // The messages give the index of the first byte that fails, here 2, just after "ab"; valid
    // text gives no error.
    EXPECT_EQ(ice_internal::utf8_error("ab\xe2\x82"), "incomplete utf-8 byte sequence from index 2");
    EXPECT_EQ(ice_internal::utf8_error("ab\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_FALSE(ice_internal::utf8_error("caf\xc3\xa9"));
}

}  // namespace
}  // namespace bm
