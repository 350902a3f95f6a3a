#include "roles/role_order.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "roles/role_rules.hpp"

namespace bm {
namespace {

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

// Roles listed out of rank order on purpose: the hierarchy follows `position`, not the list.
// "odd" has no position and stands at index 3, so it ranks 4; "texty" has a text position at index 4 (rank 5).
Json hierarchy() {
    return Json::parse(R"({
      "ownerId": "bm_owner",
      "members": [
        {"id": "bm_admin", "roleIds": ["r-admin"]},
        {"id": "bm_mod", "roleIds": ["r-helper", "r-mod"]},
        {"id": "bm_odd", "roleIds": ["r-odd"]},
        {"id": "bm_plain", "roleIds": ["00000000-0000-4000-8000-000000000000"]},
        {"id": "bm_stale", "roleIds": ["r-deleted"]},
        {"id": "bm_broken", "roleIds": "r-admin"},
        {"id": "bm_mod", "roleIds": ["r-admin"]}
      ],
      "roles": [
        {"id": "00000000-0000-4000-8000-000000000000", "name": "@everyone", "position": 0},
        {"id": "r-helper", "position": 2},
        {"id": "r-admin", "position": 9},
        {"id": "r-odd"},
        {"id": "r-texty", "position": "1"},
        {"id": "r-mod", "position": 4},
        {"id": "r-three", "position": 3}
      ]
    })");
}

TEST(RoleOrder, TopRolePosition) {
    const Json doc = hierarchy();
    const struct {
        const char* actor;
        std::uint64_t top;
    } cases[] = {
        {"bm_owner", kTop},  // no member record, no roles: still above everything
        {"bm_admin", 9},
        {"bm_mod", 4},       // the first record decides; the highest of its roles counts
        {"bm_odd", 4},       // no position: index 3 + 1
        {"bm_plain", 0},     // holding @everyone explicitly never raises a rank
        {"bm_stale", 0},     // roles that no longer exist add nothing
        {"bm_broken", 0},    // a role list that is not a list holds nothing
        {"bm_nobody", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(top_role_position(doc, c.actor), c.top) << c.actor;
}

TEST(RoleOrder, CheckRoleHierarchy) {
    const Json doc = hierarchy();
    const char* below = "You can only manage roles below your highest role";
    const struct {
        const char* actor;
        const char* role;
        const char* error;  // nullptr: allowed
        std::size_t index;
    } cases[] = {
        {"bm_owner", "00000000-0000-4000-8000-000000000000", nullptr, 0},
        {"bm_owner", "r-admin", nullptr, 2},
        {"bm_owner", "r-missing", "Unknown role", 0},
        {"bm_owner", "", "Unknown role", 0},
        {"bm_mod", "r-three", nullptr, 6},   // 4 > 3
        {"bm_mod", "r-mod", below, 0},       // its own highest role: equal rank
        {"bm_mod", "r-odd", below, 0},       // rank 4 through its index
        {"bm_mod", "r-texty", below, 0},     // a text position ranks by index: 5
        {"bm_mod", "r-helper", nullptr, 1},
        {"bm_admin", "r-texty", nullptr, 4},
        {"bm_plain", "00000000-0000-4000-8000-000000000000", below, 0},  // 0 is not below 0
        {"bm_stale", "r-helper", below, 0},
        {"bm_nobody", "r-missing", "Unknown role", 0},
    };
    for (const auto& c : cases) {
        auto result = check_role_hierarchy(doc, c.actor, c.role);
        const std::string label = std::string(c.actor) + " / " + c.role;
        if (c.error == nullptr) {
            ASSERT_TRUE(result.ok()) << label << ": " << result.error().message;
            EXPECT_EQ(*result, c.index) << label;
        } else {
            ASSERT_FALSE(result.ok()) << label;
            EXPECT_EQ(result.error().message, c.error) << label;
        }
    }
}

TEST(RoleOrder, UnclaimedCommunityHasNoOwnerRank) {
    Json doc = hierarchy();
    doc["ownerId"] = nullptr;
    EXPECT_EQ(top_role_position(doc, ""), 0u);
    EXPECT_FALSE(check_role_hierarchy(doc, "", "r-helper").ok());
}

TEST(RoleOrder, SortByPositionIsStableAndDescending) {
    const Json roles = Json::parse(R"([
      {"id": "five", "position": 5},
      {"id": "nine-a", "position": 9},
      {"id": "text", "position": "7"},
      {"id": "nine-b", "position": 9},
      {"id": "none"},
      "not a role",
      {"id": "negative", "position": -3},
      {"id": "one", "position": 1}
    ])");
    std::vector<const Json*> order;
    for (const Json& role : roles) order.push_back(&role);
    sort_by_position(order);
    std::vector<std::string> ids;
    for (const Json* role : order) ids.push_back(role->is_object() ? (*role)["id"].get<std::string>() : "?");
    // Keys that are not non-negative integers sort as 0, after every positive position, in list order.
    EXPECT_EQ(ids, (std::vector<std::string>{"nine-a", "nine-b", "five", "one", "text", "none", "?", "negative"}));
}

TEST(RoleOrder, RankAndSortKeyFallBackDifferently) {
    const Json no_position = Json::parse(R"({"id": "x"})");
    EXPECT_EQ(role_rank(no_position, 3), 4u);
    EXPECT_EQ(role_sort_key(no_position), 0u);
    const Json fraction = Json::parse(R"({"id": "x", "position": 2.0})");
    EXPECT_EQ(role_rank(fraction, 0), 1u);
    const Json big = Json::parse(R"({"id": "x", "position": 18446744073709551615})");
    EXPECT_EQ(role_rank(big, 0), kTop);
}

}  // namespace
}  // namespace bm
