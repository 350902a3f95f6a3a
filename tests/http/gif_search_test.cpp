// GIF search against a local HTTPS stand-in for the provider: the query handling, the budget and the checks
// on the provider's reply.
#include "http/api_fixture.hpp"

namespace bm::test {
namespace {

// Builds one provider entry: id, title, a preview address under images.fixed_height and a full
// address under images.original.
Json item(const std::string& id, const std::string& preview, const std::string& full) {
    return Json{{"id", id},
                {"title", "GIF " + id},
                {"images", Json{{"fixed_height", Json{{"url", preview}}}, {"original", Json{{"url", full}}}}}};
}
// Entry n has a preview host of "media" followed by n's digits and a full address on the plain
// media host, so both pass the address check.
Json good_item(int n) {
    const std::string i = std::to_string(n);
    return item(i, "https://media" + i + ".giphy.com/media/" + i + "/200.gif",
                "https://media.giphy.com/media/" + i + "/giphy.gif");
}

class GifSearchTest : public ApiFixture {
protected:
    // The test PKI's CA is exported through SSL_CERT_FILE so the client trusts the local TLS
    // server. The server's callback returns reply_ by reference at each request, so changing
    // reply_ between searches changes the next answer.
    void SetUp() override {
        ApiFixture::SetUp();
        tls_ = make_test_pki(pki_.path());
        cert_file_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", (pki_.path() / "ca.pem").string());
        stub_ = std::make_unique<StubHttpServer>([this](const SeenRequest&) { return reply_; }, 0, tls_);
        // A nonzero bind_errno means the server is not listening and every search would fail.
        ASSERT_EQ(stub_->bind_errno(), 0);
        set_reply(Json{{"data", Json::array({good_item(1)})}});
    }

    // reply_ is reset whole, so no status reason or header from an earlier case carries over.
    void set_reply(const Json& body, int status = 200) {
        reply_ = StubReply{};
        reply_.status = status;
        reply_.headers = {{"Content-Type", "application/json"}};
        reply_.chunks = {dump_compact(body)};
    }

    // Each call makes a new GifSearch aimed at stub_ with "giphy.com" as the expected domain,
    // searching as alice_ by default; the budget window lives in the shared state, so it persists
    // across calls.
    Result<HttpResponse> search(const std::string& query, const MemberIdentity* who = nullptr) {
        GifSearch gif(GifProvider{stub_->base_url(), "giphy.com"});
        return run(gif.search(app_, (who ? *who : alice_).member_id, query));
    }

    TempDir pki_;
    TlsFiles tls_;
    std::unique_ptr<ScopedEnv> cert_file_;
    StubReply reply_;
    std::unique_ptr<StubHttpServer> stub_;
};

// An absent or empty q uses the trending endpoint with an empty q. Both '+' and %20 become '+',
// the first q wins, empty pairs are skipped, and parameter names are percent-decoded before
// matching. The value is cut to 100 characters rather than bytes: 150 z give 100, and 99 a plus
// two two-byte characters keep just one of them. A malformed escape keeps its '%' as %25, and the
// key is percent-escaped.
TEST_F(GifSearchTest, QueryBecomesOneProviderRequest) {
    ScopedEnv key("GIPHY_API_KEY", "k&y");
    const std::string long_q(150, 'z');
    struct Case {
        std::string query;
        std::string target;
    };
    const std::string pairs = "?api_key=k%26y&limit=24&rating=pg&q=";
    const Case cases[] = {
        {"", "/v1/gifs/trending" + pairs},
        {"q=", "/v1/gifs/trending" + pairs},
        {"other=1", "/v1/gifs/trending" + pairs},
        {"q=cats", "/v1/gifs/search" + pairs + "cats"},
        {"q=a+b%20c", "/v1/gifs/search" + pairs + "a+b+c"},
        {"q=first&q=second", "/v1/gifs/search" + pairs + "first"},
        {"&&x=1&q=hi", "/v1/gifs/search" + pairs + "hi"},
        {"%71=decoded+name", "/v1/gifs/search" + pairs + "decoded+name"},
        {"q=" + long_q, "/v1/gifs/search" + pairs + std::string(100, 'z')},
        {"q=%E2%9C%93%2B", "/v1/gifs/search" + pairs + "%E2%9C%93%2B"},
        {"q=%zz%FF", "/v1/gifs/search" + pairs + "%25zz%EF%BF%BD"},
        {"q=" + std::string(99, 'a') + "%C3%A9%C3%A9", "/v1/gifs/search" + pairs + std::string(99, 'a') + "%C3%A9"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(outcome(search(c.query)).substr(0, 3), "200") << c.query;
        ASSERT_FALSE(stub_->requests().empty());
        EXPECT_EQ(stub_->requests().back().method, "GET");
        EXPECT_EQ(stub_->requests().back().target, c.target) << c.query;
    }
}

// An empty key still counts as set, so the request goes out with api_key empty.
TEST_F(GifSearchTest, EmptyKeyCountsAsConfigured) {
    ScopedEnv key("GIPHY_API_KEY", "");
    ASSERT_TRUE(search("q=cat").ok());
    EXPECT_EQ(stub_->requests().at(0).target, "/v1/gifs/search?api_key=&limit=24&rating=pg&q=cat");
}

// With no key set, the reply is configured false with no items and no request is made, but the
// search still uses the budget. A non-member is refused before anything is counted.
TEST_F(GifSearchTest, WithoutKeyNothingIsAskedButTheBudgetCounts) {
    ScopedEnv key("GIPHY_API_KEY", std::nullopt);
    EXPECT_EQ(outcome(search("q=cat")), R"(200 {"configured":false,"items":[]})");
    EXPECT_TRUE(stub_->requests().empty());
    EXPECT_EQ(state().gif_search_window.count, 1u);

    const MemberIdentity stranger = new_member_identity();
    EXPECT_EQ(outcome(search("q=cat", &stranger)), "fail: Membership required");
    EXPECT_EQ(state().gif_search_window.count, 1u);
}

// The window starts 59 s back holding 119: the 120th search passes, and the refused ones are still
// counted, reaching 122. One second later the window is 60 s old, so it restarts at the current
// time with a count of 1.
TEST_F(GifSearchTest, BudgetOf120SearchesPerMinuteCountsRefusals) {
    ScopedEnv key("GIPHY_API_KEY", std::nullopt);
    state().gif_search_window = {kNowSeconds - 59, 119};
    EXPECT_TRUE(search("").ok());
    EXPECT_EQ(outcome(search("")), "fail: GIF search budget exceeded");
    EXPECT_EQ(outcome(search("")), "fail: GIF search budget exceeded");
    EXPECT_EQ(state().gif_search_window.count, 122u);
    clock_.advance(std::chrono::seconds(1));
    EXPECT_TRUE(search("").ok());
    EXPECT_EQ(state().gif_search_window.start, kNowSeconds + 1);
    EXPECT_EQ(state().gif_search_window.count, 1u);
}

// More than 24 items is refused, matching limit=24. Each address must use https, have no user name
// or password, stay within the length limit, and have a host made of "media" plus optional digits
// followed by exactly the expected domain, in any case. "*" marks input the parser itself rejects,
// with its own text.
TEST_F(GifSearchTest, RepliesPassOnlyCheckedMediaAddresses) {
    ScopedEnv key("GIPHY_API_KEY", "key");
    Json items24 = Json::array();
    for (int i = 0; i < 24; ++i) items24.push_back(good_item(i));
    Json items25 = items24;
    items25.push_back(good_item(24));
    const std::string ok_url = "https://media.giphy.com/a.gif";
    struct Case {
        const char* label;
        Json body;
        std::string expected;  // "ok" or the failure sentence ("*" when the parser's own text)
    };
    const Case cases[] = {
        {"24 items", Json{{"data", items24}}, "ok"},
        {"25 items", Json{{"data", items25}}, "Invalid GIF response"},
        {"no data", Json::object(), "Invalid GIF response"},
        {"data not a list", Json{{"data", Json::object()}}, "Invalid GIF response"},
        {"media1", Json{{"data", {item("a", "https://media1.giphy.com/x.gif", ok_url)}}}, "ok"},
        {"upper-case host", Json{{"data", {item("a", "https://MEDIA2.Giphy.com/x.gif", ok_url)}}}, "ok"},
        {"plain http", Json{{"data", {item("a", "http://media.giphy.com/x.gif", ok_url)}}}, "Invalid GIF media URL"},
        {"user name", Json{{"data", {item("a", "https://u@media.giphy.com/x.gif", ok_url)}}}, "Invalid GIF media URL"},
        {"password", Json{{"data", {item("a", ok_url, "https://:p@media.giphy.com/x")}}}, "Invalid GIF media URL"},
        {"too long", Json{{"data", {item("a", ok_url, ok_url + "?" + std::string(2048, 'x'))}}},
         "Invalid GIF media URL"},
        {"other first label", Json{{"data", {item("a", "https://cdn.giphy.com/x.gif", ok_url)}}},
         "Invalid GIF media URL"},
        {"letters after media", Json{{"data", {item("a", "https://media2x.giphy.com/x.gif", ok_url)}}},
         "Invalid GIF media URL"},
        {"look-alike domain", Json{{"data", {item("a", "https://media.giphy.com.example/x.gif", ok_url)}}},
         "Invalid GIF media URL"},
        {"deeper host", Json{{"data", {item("a", "https://x.media.giphy.com/x.gif", ok_url)}}},
         "Invalid GIF media URL"},
        {"address as number", Json{{"data", {item("a", "https://127.0.0.1/x.gif", ok_url)}}},
         "Invalid GIF media URL"},
        {"missing url", Json{{"data", {Json{{"id", "a"}}}}}, "*"},
        {"not a URL", Json{{"data", {item("a", "media.giphy.com/x.gif", ok_url)}}}, "*"},
    };
    for (const Case& c : cases) {
        set_reply(c.body);
        Result<HttpResponse> r = search("q=x");
        if (std::string(c.expected) == "ok") {
            ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().message;
            // On success, every item the provider sent comes back.
            EXPECT_EQ(parse_json(r->body)->at("items").size(), c.body["data"].size()) << c.label;
        } else if (std::string(c.expected) == "*") {
            EXPECT_FALSE(r.ok()) << c.label;
        } else {
            EXPECT_EQ(outcome(r), "fail: " + c.expected) << c.label;
        }
    }
}

// Items keep the provider's order, a non-string id passes through unchanged, a missing title
// becomes null, and the fields are renamed to preview and url.
TEST_F(GifSearchTest, ItemsKeepTheProvidersOrderAndValues) {
    ScopedEnv key("GIPHY_API_KEY", "key");
    Json odd = good_item(2);
    odd["id"] = 42;
    odd.erase("title");
    set_reply(Json{{"data", {good_item(1), odd}}});
    Result<HttpResponse> r = search("q=x");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(*parse_json(r->body),
              Json({{"configured", true},
                    {"items",
                     {Json{{"id", "1"}, {"preview", "https://media1.giphy.com/media/1/200.gif"}, {"title", "GIF 1"},
                           {"url", "https://media.giphy.com/media/1/giphy.gif"}},
                      Json{{"id", 42}, {"preview", "https://media2.giphy.com/media/2/200.gif"}, {"title", nullptr},
                           {"url", "https://media.giphy.com/media/2/giphy.gif"}}}}}));
}

// A redirect and a 500 both become "Download failed", a body of 2,000,001 bytes exceeds the
// download limit, and for a non-JSON body only the fact of failure is checked.
TEST_F(GifSearchTest, ProviderFailuresNeverCarryTheAddress) {
    ScopedEnv key("GIPHY_API_KEY", "secret-key");
    struct Case {
        const char* label;
        StubReply reply;
        std::string expected;
    };
    StubReply redirect;
    redirect.status = 302;
    redirect.reason = "Found";
    redirect.headers = {{"Location", "https://media.giphy.com/"}};
    StubReply server_error;
    server_error.status = 500;
    server_error.reason = "Internal Server Error";
    StubReply huge;
    huge.chunks = {std::string(2'000'001, ' ')};
    StubReply not_json;
    not_json.chunks = {"<html>"};
    const Case cases[] = {
        {"redirect", redirect, "Download failed"},
        {"server error", server_error, "Download failed"},
        {"body over the limit", huge, "Download exceeds limit"},
        {"not JSON", not_json, ""},
    };
    for (const Case& c : cases) {
        reply_ = c.reply;
        Result<HttpResponse> r = search("q=x");
        ASSERT_FALSE(r.ok()) << c.label;
        if (!c.expected.empty()) {
            EXPECT_EQ(r.error().message, c.expected) << c.label;
        }
    }
    // One request per case, so the redirect's Location was never fetched.
    EXPECT_EQ(stub_->requests().size(), 4u);  // the redirect was not followed

    // A provider that cannot be reached: the client's failure, without the address or its key.
    GifSearch unreachable(GifProvider{"https://127.0.0.1:1", "giphy.com"});
    Result<HttpResponse> r = run(unreachable.search(app_, alice_.member_id, "q=x"));
    ASSERT_FALSE(r.ok());
    std::string all = r.error().message;
    for (const std::string& cause : r.error().causes) all += " " + cause;
    EXPECT_EQ(all.find("secret-key"), std::string::npos) << all;
    EXPECT_EQ(all.find("api_key"), std::string::npos) << all;
}

}  // namespace
}  // namespace bm::test
