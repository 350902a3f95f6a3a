// The /health document.
#include <gtest/gtest.h>

#include "server/community_info.hpp"

namespace bm {
namespace {

TEST(CommunityInfo, HasExactlyTheThirteenKeysWithFixedValues) {
    Json info = community_info_document(Json::object(), Json::object(), 0);
    std::vector<std::string> keys;
    for (auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"branding", "development", "id", "implementation", "issuer", "name",
                                              "onlineCount", "passwordAccess", "protocol", "region", "service",
                                              "status", "version"}));
    EXPECT_EQ(info["service"], "Brindlemoor community");
    EXPECT_EQ(info["status"], "ok");
    EXPECT_EQ(info["version"], "0.2.0-rc.3");
    EXPECT_EQ(info["protocol"], 1);
    EXPECT_EQ(info["passwordAccess"], 1);
    EXPECT_TRUE(info["implementation"].is_string());
    EXPECT_EQ(info["onlineCount"], 0);
}

TEST(CommunityInfo, DevelopmentOnlyForAnIssuerStartingWithHttpColon) {
    struct Case {
        Json issuer;
        bool development;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8787", true},
        {"http:", true},
        {"https://brindlemoor.app", false},
        {"HTTP://127.0.0.1:8787", false},
        {"http", false},
        {nullptr, false},
        {42, false},
    };
    for (const Case& c : cases) {
        Json config = Json::object();
        if (!c.issuer.is_null()) config["issuer"] = c.issuer;
        Json info = community_info_document(config, Json::object(), 0);
        EXPECT_EQ(info["development"], c.development) << c.issuer.dump();
        EXPECT_TRUE(json_equal(info["issuer"], c.issuer)) << c.issuer.dump();
    }
}

TEST(CommunityInfo, CopiesValuesAsStoredAndFallsBackToNull) {
    struct Case {
        std::string name;
        Json config, document;
        Json expected_branding, expected_region, expected_id, expected_name;
    };
    const Json default_branding = {{"banner", nullptr}, {"icon", nullptr}};
    const Case cases[] = {
        {"empty", Json::object(), Json::object(), default_branding, nullptr, nullptr, nullptr},
        {"branding null stays null", Json::object(), Json{{"branding", nullptr}}, nullptr, nullptr, nullptr, nullptr},
        {"branding kept", Json::object(), Json{{"branding", {{"icon", "/branding/a.webp"}, {"banner", nullptr}}}},
         Json{{"icon", "/branding/a.webp"}, {"banner", nullptr}}, nullptr, nullptr, nullptr},
        {"region number", Json{{"region", 7}}, Json{{"id", "c1"}, {"name", "Moor"}}, default_branding, 7, "c1",
         "Moor"},
        {"region text", Json{{"region", "eu"}}, Json::object(), default_branding, "eu", nullptr, nullptr},
        {"configuration not an object", Json::array(), Json::object(), default_branding, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Json info = community_info_document(c.config, c.document, 0);
        EXPECT_EQ(info["branding"], c.expected_branding) << c.name;
        EXPECT_TRUE(json_equal(info["region"], c.expected_region)) << c.name;
        EXPECT_EQ(info["id"], c.expected_id) << c.name;
        EXPECT_EQ(info["name"], c.expected_name) << c.name;
    }
}

}  // namespace
}  // namespace bm
