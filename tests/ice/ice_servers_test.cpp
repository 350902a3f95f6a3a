/*
 * Tests how ICE server lists are issued for a member's session. With an own relay, credentials are
 * derived locally and compared against an HMAC and Base64 computed separately through OpenSSL.
 * With a relay service, the reply is parsed, filtered by transport and refused when malformed. A
 * local HTTPS stub with its own certificate authority checks the outgoing request and checks that
 * every failure reaches the caller as one fixed sentence. run_issue drives the coroutine issue()
 * to completion on a private io_context, so each test reads a plain Result.
 */
#include "ice/ice_servers.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/outbound_http.hpp"
#include "common/outbound_http_test_server.hpp"

namespace bm {
namespace {

using namespace std::chrono_literals;
using test::StubHttpServer;
using test::StubReply;

// Bearer token for the service. Replies that contain it, alone or inside a longer credential, must
// be refused.
const std::string kToken(48, 'T');
// Clock time in milliseconds; the trailing 123 ms check that the username's expiry truncates to
// whole seconds.
constexpr std::uint64_t kNowMs = 1'700'000'000'123;

// An HMAC computed through OpenSSL's EVP_MAC interface, apart from the code under test.
std::string reference_hmac(const char* digest, const std::string& key, const std::string& message) {
    // Fetches HMAC and sets the digest by name, "SHA1" or "SHA256" below; the key may be longer
    // than the hash block.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // 64 bytes holds any digest used here: 20 bytes for SHA-1, 32 for SHA-256.
    unsigned char out[64];
    size_t len = 0;
    EVP_MAC_final(ctx, out, &len, sizeof out);
    // The context and the algorithm are freed in reverse order of creation.
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string reference_base64(const std::string& bytes) {
    // Four output characters per three input bytes, rounded up, plus one for the terminating NUL
    // that EVP_EncodeBlock writes. A 20-byte SHA-1 tag gives 4*7+1 = 29 and n = 28, and the resize
    // drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string reference_hex(const std::string& bytes) {
    // Lower-case digits, high nibble first, two characters per byte.
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Each entry has a distinct host, so the order and identity of entries can be compared.
Json stun_list(int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(Json{{"urls", Json::array({"stun:s" + std::to_string(i) + ".example"})}});
    return list;
}

// Parameters are taken by value and captured by reference. They live until io.run() returns, which
// happens only after the coroutine has finished and filled result.
Result<RelayAccess> run_issue(const IceIssuer& issuer, const IceSettings& settings, std::string member,
                              std::string session) {
    boost::asio::io_context io;
    std::optional<Result<RelayAccess>> result;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> { result.emplace(co_await issuer.issue(settings, member, session)); },
        boost::asio::detached);
    io.run();
    return std::move(*result);
}

TEST(OwnRelay, CredentialsMatchAnIndependentComputation) {
    ManualClock clock;
    clock.set_unix_millis(kNowMs);
    const IceIssuer issuer(IceIssuer::Options{}, nullptr, clock);
    const std::string member = "bm_" + std::string(64, 'a');
    const std::string session = "0f8fad5b-d9cb-469f-a165-70867728950e";

    // 40 bytes fits in one hash block, while 100 and 256 exceed the 64-byte block of SHA-1 and
    // SHA-256, so HMAC hashes the key first. Together they exercise both key paths.
    for (const std::string& secret : {std::string(40, 's'), std::string(100, 'L'), std::string(256, '~')}) {
        IceSettings settings;
        // Seven static entries plus the relay entry make the eight checked below, with the relay
        // entry last.
        settings.static_servers = stun_list(7);
        settings.relay = TurnRelaySettings{Json::array({"turn:relay.example:3478"}), 3600, secret};
        auto access = run_issue(issuer, settings, member, session);
        ASSERT_TRUE(access.ok());
        // An own relay yields no expiry time for the list.
        EXPECT_FALSE(access->ice_expires_at);
        ASSERT_EQ(access->ice_servers.size(), 8u);
        EXPECT_EQ(Json(access->ice_servers.front()), settings.static_servers.front());
        const Json& entry = access->ice_servers.back();

        // The fixed label, member and session joined by NUL bytes; the issuer must build exactly
        // this message.
        const std::string message = std::string("brindlemoor-turn") + '\0' + member + '\0' + session;
        // The user key is the first 32 hex characters, that is, the first 16 bytes of the SHA-256
        // tag.
        const std::string user_key = reference_hex(reference_hmac("SHA256", secret, message)).substr(0, 32);
        // Expiry in seconds: 1'700'000'000'123 / 1000 = 1'700'000'000, plus the 3600 s lifetime,
        // gives 1'700'003'600.
        const std::string username = std::to_string(kNowMs / 1000 + 3600) + ":" + user_key;
        // The credential is the SHA-1 tag of the whole username, in standard Base64.
        const std::string credential = reference_base64(reference_hmac("SHA1", secret, username));
        EXPECT_EQ(entry, (Json{{"credential", credential}, {"urls", settings.relay->urls}, {"username", username}}))
            << secret.size();
        // 20 bytes encode to 28 characters; 20 mod 3 = 2 leaves one padding '='.
        EXPECT_EQ(credential.size(), 28u);
        EXPECT_EQ(credential.back(), '=');
    }
}

TEST(OwnRelay, UserKeyDependsOnTheSession) {
    TurnRelaySettings relay{Json::array({"turns:relay.example:5349"}), 600, std::string(32, 'q')};
    // The fourth argument, 100, plus the 600 s lifetime gives the "700:" prefix checked below.
    const Json a = own_relay_entry(relay, "bm_x", "s-1", 100);
    const Json a_again = own_relay_entry(relay, "bm_x", "s-1", 100);
    // Only the session differs from a, yet the username changes, so the session feeds the user
    // key.
    const Json b = own_relay_entry(relay, "bm_x", "s-2", 100);
    EXPECT_EQ(a, a_again);
    EXPECT_NE(a["username"], b["username"]);
    EXPECT_EQ(a["username"].get<std::string>().substr(0, 4), "700:");
}

TEST(Issuance, WithoutProviderGivesTheStaticListExactly) {
    IceSettings settings;
    // With no relay or service configured, the issuer returns the static list, here empty, and no
    // expiry.
    auto none = run_issue(default_ice_issuer(), settings, "bm_a", "s");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->ice_servers, Json::array());
    EXPECT_FALSE(none->ice_expires_at);

    settings.static_servers = stun_list(3);
    auto three = run_issue(default_ice_issuer(), settings, "bm_a", "s");
    ASSERT_TRUE(three.ok());
    EXPECT_EQ(three->ice_servers, settings.static_servers);
}

// Index 0 is the STUN URL, kept under every transport. Indexes 1-2 are TURN over UDP, 3-4 TURN
// over TCP, and 5-6 TURNS, kept for tls.
const Json kAllProviderUrls = Json::array({
    "stun:stun.cloudflare.com:3478",
    "turn:turn.cloudflare.com:3478?transport=udp",
    "turn:turn.cloudflare.com:443?transport=udp",
    "turn:turn.cloudflare.com:3478?transport=tcp",
    "turn:turn.cloudflare.com:80?transport=tcp",
    "turns:turn.cloudflare.com:5349?transport=tcp",
    "turns:turn.cloudflare.com:443?transport=tcp",
});

// The extra "other" key must be ignored by the parser.
Json reply_with(Json servers) { return Json{{"iceServers", std::move(servers)}, {"other", true}}; }
Json turn_server(Json urls, std::string user = "u", std::string cred = "c") {
    return Json{{"credential", cred}, {"urls", std::move(urls)}, {"username", user}};
}

TEST(ServiceReply, FiltersByTransport) {
    struct Case {
        RelayTransport transport;
        std::vector<int> kept;  // indexes into kAllProviderUrls
    };
    const std::vector<Case> cases = {
        {RelayTransport::all, {0, 1, 2, 3, 4, 5, 6}},
        {RelayTransport::udp, {0, 1, 2}},
        {RelayTransport::tcp, {0, 3, 4}},
        {RelayTransport::tls, {0, 5, 6}},
    };
    for (const auto& c : cases) {
        IceSettings settings;
        settings.static_servers = stun_list(1);
        TurnServiceSettings service{"k", kToken, 600, c.transport};
        // Near misses of the provider URLs: another host, upper-case UDP, and port 3479. The
        // expected list has no entry for this server, so it is dropped whole.
        Json foreign = turn_server(Json::array({"turn:relay.other:3478", "turn:turn.cloudflare.com:3478?transport=UDP",
                                                "turn:turn.cloudflare.com:3479?transport=udp"}));
        Json server = turn_server(kAllProviderUrls);
        // Keys other than urls pass through untouched; only urls is replaced by the filtered list.
        server["extra"] = "kept";
        auto list = service_servers_from_reply(settings, service, reply_with(Json::array({foreign, server})).dump());
        ASSERT_TRUE(list.ok()) << transport_text(c.transport) << ": " << list.error().message;
        Json urls = Json::array();
        for (int i : c.kept) urls.push_back(kAllProviderUrls[i]);
        Json expected_server = server;
        expected_server["urls"] = urls;
        // Static servers come first, followed by the service's servers.
        EXPECT_EQ(*list, Json::array({settings.static_servers[0], expected_server})) << transport_text(c.transport);
    }
}

TEST(ServiceReply, Refusals) {
    const Json turn_urls = Json::array({"turn:turn.cloudflare.com:3478?transport=udp"});
    struct Case {
        const char* name;
        std::string body;
        int static_count;
        const char* inner;
    };
    // A credential that contains the token is refused even with extra text around it. A server
    // whose URLs keep no TURN entry, or keep only the STUN one, counts as no relay. An empty or
    // missing username or credential is refused. Six static entries plus three service entries
    // make nine, over the limit.
    const std::vector<Case> cases = {
        {"token quoted", reply_with(Json::array({turn_server(turn_urls, "u", "x" + kToken)})).dump(), 0,
         "Invalid relay response"},
        {"not JSON", "{\"iceServers\":", 0, nullptr},
        {"no list", Json{{"servers", Json::array()}}.dump(), 0, "Missing relay servers"},
        {"list not an array", Json{{"iceServers", Json::object()}}.dump(), 0, "Missing relay servers"},
        {"bad server shape", reply_with(Json::array({Json{{"urls", Json::array()}}})).dump(), 0, "Invalid ICE URLs"},
        {"only foreign servers", reply_with(Json::array({turn_server(Json::array({"turn:x.example"}))})).dump(), 0,
         "Relay missing"},
        {"only the STUN URL", reply_with(Json::array({Json{{"urls", Json::array({kAllProviderUrls[0]})}}})).dump(), 0,
         "Relay missing"},
        {"empty credential", reply_with(Json::array({turn_server(turn_urls, "u", "")})).dump(), 0,
         "Relay credentials missing"},
        {"missing username", reply_with(Json::array({Json{{"urls", turn_urls}, {"credential", "c"}}})).dump(), 0,
         "Relay credentials missing"},
        {"too many with the static servers",
         reply_with(Json::array({turn_server(turn_urls), turn_server(turn_urls), turn_server(turn_urls)})).dump(), 6,
         "Too many ICE servers"},
    };
    for (const auto& c : cases) {
        IceSettings settings;
        settings.static_servers = stun_list(c.static_count);
        TurnServiceSettings service{"k", kToken, 600, RelayTransport::all};
        auto list = service_servers_from_reply(settings, service, c.body);
        ASSERT_FALSE(list.ok()) << c.name;
        // The parse error's own wording is not pinned, only that the reply is refused.
        if (c.inner) {
            EXPECT_EQ(list.error().message, c.inner) << c.name;
        }
    }
}

TEST(ServiceReply, HasTurnUrlCountsBothSchemes) {
    // Both turn: and turns: count as a TURN URL.
    EXPECT_TRUE(has_turn_url(Json::array({Json{{"urls", Json::array({"turns:a.b"})}}}).get_ref<const Json::array_t&>()));
    EXPECT_TRUE(has_turn_url(Json::array({Json{{"urls", Json::array({"turn:a.b"})}}}).get_ref<const Json::array_t&>()));
    // A STUN URL does not count, and neither does a bare string in place of a server object.
    EXPECT_FALSE(has_turn_url(Json::array({Json{{"urls", Json::array({"stun:a.b"})}}, "turn:a.b"})
                                  .get_ref<const Json::array_t&>()));
}

// The TURN key service stood in for by a local HTTPS server with its own certificate authority.
class ServiceIssuance : public ::testing::Test {
protected:
    // Members are initialized in declaration order, so dir_ exists before make_test_pki writes the
    // CA and leaf files into it. ca_ then points SSL_CERT_FILE at that CA, so the client trusts
    // the stub.
    ServiceIssuance()
        : leaf_(test::make_test_pki(dir_.path())), ca_("SSL_CERT_FILE", (dir_.path() / "ca.pem").string()) {
        clock_.set_unix_millis(kNowMs);
        settings_.static_servers = stun_list(1);
        // Service settings with a 3600 s lifetime and UDP transport, so replies are filtered down
        // to the STUN and UDP URLs.
        settings_.service = TurnServiceSettings{"key-1_A", kToken, 3600, RelayTransport::udp};
    }

    // Each call starts a new stub with the given handler, replacing and destroying the previous
    // one, and points an issuer at it with the given timeout.
    Result<RelayAccess> issue(StubHttpServer::Handler handler, std::chrono::milliseconds timeout = 6000ms) {
        server_ = std::make_unique<StubHttpServer>(std::move(handler), 0, leaf_);
        const IceIssuer issuer(IceIssuer::Options{server_->base_url(), timeout}, &http_, clock_);
        return run_issue(issuer, settings_, "bm_a", "session-1");
    }

    static StubReply reply(int status, std::string body) {
        StubReply r;
        r.status = status;
        // Only 201 gets the "Created" reason phrase. The body is sent as one chunk unless a case
        // adds more.
        r.reason = status == 201 ? "Created" : "OK";
        r.chunks = {std::move(body)};
        return r;
    }

    test::TempDir dir_;
    test::TlsFiles leaf_;
    test::ScopedEnv ca_;
    ManualClock clock_;
    OutboundHttp http_{1};
    IceSettings settings_;
    std::unique_ptr<StubHttpServer> server_;
};

TEST_F(ServiceIssuance, SuccessSendsTheRequestAndKeepsTheFilteredServers) {
    const Json body = reply_with(Json::array({turn_server(kAllProviderUrls, "user", "pass")}));
    auto access = issue([&](const test::SeenRequest&) { return reply(201, body.dump()); });
    ASSERT_TRUE(access.ok()) << access.error().message;
    ASSERT_TRUE(access->ice_expires_at);
    // Expiry in milliseconds: 1'700'000'000'123 + 3600 * 1000 = 1'700'003'600'123.
    EXPECT_EQ(*access->ice_expires_at, static_cast<std::int64_t>(kNowMs + 3600 * 1000));
    const Json expected_turn = turn_server(
        Json::array({kAllProviderUrls[0], kAllProviderUrls[1], kAllProviderUrls[2]}), "user", "pass");
    EXPECT_EQ(access->ice_servers, Json::array({settings_.static_servers[0], expected_turn}));

    const auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    // The key id appears verbatim in the path.
    EXPECT_EQ(seen[0].target, "/v1/turn/keys/key-1_A/credentials/generate-ice-servers");
    EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer " + kToken);
    EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
    // The request body carries only the configured lifetime.
    EXPECT_EQ(seen[0].body, "{\"ttl\":3600}");
}

TEST_F(ServiceIssuance, EveryFailureBecomesTheFixedSentence) {
    const std::string valid = reply_with(Json::array({turn_server(kAllProviderUrls)})).dump();
    struct Case {
        const char* name;
        std::function<StubReply()> make;
    };
    // A 200 or 500 status is refused even though the body is valid. So is a body padded past the
    // limit, whether sent in one piece or chunked (16,000 plus 1,000 spaces), and so is a reply
    // whose username is the token itself.
    const std::vector<Case> cases = {
        {"status 200", [&] { return reply(200, valid); }},
        {"status 500", [&] { return reply(500, valid); }},
        {"body over the limit", [&] { return reply(201, valid + std::string(16385, ' ')); }},
        {"body over the limit, chunked",
         [&] {
             StubReply r = reply(201, std::string(16000, ' '));
             r.chunks.push_back(std::string(1000, ' '));
             r.framing = test::Framing::chunked;
             return r;
         }},
        {"token echoed", [&] { return reply(201, reply_with(Json::array({turn_server(kAllProviderUrls, kToken)})).dump()); }},
    };
    for (const auto& c : cases) {
        auto access = issue([&](const test::SeenRequest&) { return c.make(); });
        ASSERT_FALSE(access.ok()) << c.name;
        EXPECT_EQ(access.error().message, RELAY_FAILURE_SENTENCE) << c.name;
        // Failures carry no causes, so nothing from the reply reaches the caller.
        EXPECT_TRUE(access.error().causes.empty()) << c.name;
    }
}

TEST_F(ServiceIssuance, BodyOfExactlyTheLimitIsRead) {
    std::string body = reply_with(Json::array({turn_server(kAllProviderUrls)})).dump();
    // Trailing spaces are JSON whitespace, so the body padded to exactly RELAY_RESPONSE_LIMIT
    // bytes still parses.
    body.append(RELAY_RESPONSE_LIMIT - body.size(), ' ');
    auto access = issue([&](const test::SeenRequest&) { return reply(201, body); });
    EXPECT_TRUE(access.ok());
}

TEST_F(ServiceIssuance, ASilentServiceTimesOut) {
    auto access = issue(
        [](const test::SeenRequest&) {
            StubReply r;
            // The stub never sends a response head, so only the 300 ms timeout ends the request.
            r.hang_before_head = true;
            return r;
        },
        300ms);
    ASSERT_FALSE(access.ok());
    EXPECT_EQ(access.error().message, RELAY_FAILURE_SENTENCE);
}

}  // namespace
}  // namespace bm
