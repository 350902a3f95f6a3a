/*
 * Tests the permission name lists and check_granted_permissions, which decides whether an actor
 * may give a role a new permission list, given the role's old one. grants builds a document where
 * each actor holds a different set of names. Each case parses a new list and an old list, and
 * expects either success or one of two messages. The cases show a limit of eight entries, a form
 * check on every entry before any check of what is held, and that names already in the old list
 * need not be held.
 */
#include "roles/role_rules.hpp"

#include <gtest/gtest.h>

namespace bm {
namespace {

// "bm_lead" holds viewChannel, sendMessages and manageRoles through its role; @everyone gives only viewChannel.
Json grants() {
    return Json::parse(R"({
      "ownerId": "bm_owner",
      "members": [
        {"id": "bm_lead", "roleIds": ["r-lead"]},
        {"id": "bm_admin", "roleIds": ["r-admin"]}
      ],
      "roles": [
        {"id": "00000000-0000-4000-8000-000000000000", "permissions": ["viewChannel"], "position": 0},
        {"id": "r-lead", "permissions": ["sendMessages", "manageRoles"], "position": 1},
        {"id": "r-admin", "permissions": ["administrator"], "position": 2}
      ],
      "rooms": []
    })");
}

// Names match by exact case. administrator is a permission name but not an override name.
TEST(RoleRules, PermissionNames) {
    EXPECT_EQ(PERMISSION_NAMES.front(), "viewChannel");
    EXPECT_EQ(PERMISSION_NAMES.back(), "administrator");
    EXPECT_TRUE(is_permission_name("administrator"));
    EXPECT_FALSE(is_permission_name("Administrator"));
    EXPECT_FALSE(is_permission_name("speak"));
    EXPECT_TRUE(is_override_permission_name("pinMessages"));
    EXPECT_FALSE(is_override_permission_name("administrator"));
}

TEST(RoleRules, CheckGrantedPermissions) {
    const Json doc = grants();
    const char* invalid = "Invalid permissions";
    const char* not_held = "You can only grant permissions you have";
    const struct {
        const char* label;
        const char* actor;
        const char* new_list;
        const char* old_list;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"held names", "bm_lead", R"(["viewChannel", "sendMessages"])", "[]", nullptr},
        {"repeats are fine", "bm_lead", R"(["sendMessages", "sendMessages"])", "[]", nullptr},
        {"empty list", "bm_lead", "[]", "[]", nullptr},
        {"a name not held", "bm_lead", R"(["sendMessages", "connect"])", "[]", not_held},
        {"not held but already there", "bm_lead", R"(["connect", "sendMessages"])", R"(["connect"])", nullptr},
        {"removing needs nothing", "bm_lead", "[]", R"(["administrator", "connect"])", nullptr},
        {"administrator grants all", "bm_admin", R"(["administrator", "manageRooms"])", "[]", nullptr},
        {"owner grants all", "bm_owner", R"(["administrator"])", "[]", nullptr},
        {"nine entries", "bm_owner", R"(["connect","connect","connect","connect","connect","connect","connect","connect","connect"])", "[]", invalid},
        {"eight entries", "bm_owner", R"(["connect","connect","connect","connect","connect","connect","connect","connect"])", "[]", nullptr},
        {"unknown name", "bm_owner", R"(["speak"])", "[]", invalid},
        {"case differs", "bm_owner", R"(["SendMessages"])", "[]", invalid},
        {"not a string", "bm_owner", R"([1])", "[]", invalid},
        // The form of every entry is checked before any grant, so the sentence does not depend on order.
        {"form before grant", "bm_lead", R"(["connect", "speak"])", "[]", invalid},
    };
    for (const auto& c : cases) {
        const Json next = Json::parse(c.new_list);
        const Json old = Json::parse(c.old_list);
        // array_field reads a named field from an object, so each list is wrapped as {"l": list}
        // first.
        auto result = check_granted_permissions(doc, c.actor, array_field(Json{{"l", next}}, "l"),
                                                array_field(Json{{"l", old}}, "l"));
        if (c.error == nullptr) {
            // gtest evaluates the streamed message only on failure, so error() is read only from a
            // failed result.
            EXPECT_TRUE(result.ok()) << c.label << ": " << result.error().message;
        } else {
            // ASSERT returns from the whole test on failure, which skips the remaining cases. It
            // also keeps error() from being read on a successful result.
            ASSERT_FALSE(result.ok()) << c.label;
            EXPECT_EQ(result.error().message, c.error) << c.label;
        }
    }
}

}  // namespace
}  // namespace bm
