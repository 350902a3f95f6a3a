/*
 * Table-driven tests for has_permission over one community document built in-process, plus a
 * direct test of matching_overwrites. fixture builds rooms, roles and members that each stand for
 * one rule or one malformed shape. document_for then changes that document according to a Variant.
 * Each Case names a user, a permission, an optional room and the expected answer, and
 * RulesOverOneCommunity checks them all in order, labelled by their text. Another test edits the
 * document between two calls to show that each answer comes from the document as it is now.
 */
#include "roles/permissions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bm {
namespace {

// Id of the @everyone role in the fixture. Its role entry supplies the names that every member
// holds.
constexpr const char* kEveryone = "00000000-0000-4000-8000-000000000000";

// The target is Json rather than text so tests can also aim a role overwrite at null, as the last
// test does.
Json role_overwrite(const Json& target, Json allow, Json deny) {
    return Json{{"type", "role"}, {"targetId", target}, {"allow", std::move(allow)}, {"deny", std::move(deny)}};
}
Json member_overwrite(const char* target, Json allow, Json deny) {
    return Json{{"type", "member"}, {"targetId", target}, {"allow", std::move(allow)}, {"deny", std::move(deny)}};
}
// Leaves out the "overwrites" key entirely when none are given. Passing a non-array value builds a
// malformed room.
Json room(const char* id, Json overwrites = nullptr) {
    Json r{{"id", id}, {"name", id}, {"type", "chat"}, {"topic", ""}};
    if (!overwrites.is_null()) r["overwrites"] = std::move(overwrites);
    return r;
}
Json none() { return Json::array(); }
Json names(std::initializer_list<Json> list) { return Json(list); }

// One community with a room per overwrite rule and a member per role situation.
Json fixture() {
    const Json send = names({"sendMessages"});
    const Json view = names({"viewChannel"});
    Json doc;
    doc["ownerId"] = "bm_owner";
    // Room order matters, because the later duplicate "r-open" must lose to the first. r-junk
    // holds overwrites that are each malformed in a different way: non-objects, a type spelled
    // "Role", a deny given as text, and lists of non-strings. Its case expects viewChannel to stay
    // allowed. r-bad-overwrites gives an object where a list belongs.
    doc["rooms"] = Json::array({
        room("r-open"),
        room("r-everyone-deny-send", Json::array({role_overwrite(kEveryone, none(), send),
                                                  role_overwrite("role-mod", send, none())})),
        room("r-member-deny", Json::array({role_overwrite(kEveryone, none(), send),
                                           role_overwrite("role-mod", send, none()),
                                           member_overwrite("bm_mod", none(), send)})),
        room("r-hidden", Json::array({role_overwrite(kEveryone, none(), view)})),
        room("r-member-hidden", Json::array({member_overwrite("bm_admin", none(), view),
                                             member_overwrite("bm_plain", none(), view)})),
        room("r-allow-admin", Json::array({role_overwrite(kEveryone, names({"administrator"}), none())})),
        room("r-split", Json::array({role_overwrite("role-a", none(), send), role_overwrite("role-b", send, none())})),
        room("r-split-rev", Json::array({role_overwrite("role-b", send, none()), role_overwrite("role-a", none(), send)})),
        // Only pass 0 sees an overwrite aimed at the @everyone id, even for a member listing that id.
        room("r-everyone-pass", Json::array({role_overwrite(kEveryone, send, none()),
                                             role_overwrite("role-b", none(), send)})),
        room("r-junk", Json::array({"not an object", 5,
                                    Json{{"type", "Role"}, {"targetId", kEveryone}, {"deny", view}},
                                    Json{{"type", "role"}, {"targetId", kEveryone}, {"deny", "viewChannel"},
                                         {"allow", Json::array({5, nullptr})}},
                                    Json{{"type", "role"}, {"targetId", kEveryone}, {"deny", Json::array({1, true})}}})),
        room("r-bad-overwrites", Json{{"type", "role"}}),
        // A second room with an id already taken: the first one decides.
        room("r-open", Json::array({role_overwrite(kEveryone, none(), view)})),
    });
    // The @everyone permissions mix in a number and a null, yet its names still count. The role
    // without an id matches only a member listing a null role id. Role 42 matches only the number,
    // and role-junk's text permissions grant nothing.
    doc["roles"] = Json::array({
        Json{{"id", kEveryone}, {"name", "@everyone"}, {"position", 0},
             {"permissions", Json::array({"viewChannel", "sendMessages", "connect", 7, nullptr})}},
        Json{{"id", "role-mod"}, {"permissions", names({"manageRooms", "pinMessages", "customThing"})}},
        Json{{"id", "role-admin"}, {"permissions", names({"administrator"})}},
        Json{{"id", "role-a"}, {"permissions", none()}},
        Json{{"id", "role-b"}, {"permissions", none()}},
        Json{{"permissions", names({"deleteMessages"})}},          // no id: null
        Json{{"id", 42}, {"permissions", names({"manageRoles"})}},  // a number, compared as one
        Json{{"id", "role-junk"}, {"permissions", "manageRoles"}},  // not a list
    });
    // bm_dup appears twice, and its first record (role-admin) is the one cases rely on. bm_listed
    // names the @everyone id among its roles. The id-less last record must not match an empty user
    // id.
    doc["members"] = Json::array({
        Json{{"id", "bm_plain"}},
        Json{{"id", "bm_mod"}, {"roleIds", names({"role-mod"})}},
        Json{{"id", "bm_admin"}, {"roleIds", names({"role-admin"})}},
        Json{{"id", "bm_split"}, {"roleIds", names({"role-a", "role-b"})}},
        Json{{"id", "bm_null"}, {"roleIds", Json::array({nullptr})}},
        Json{{"id", "bm_num"}, {"roleIds", Json::array({42})}},
        Json{{"id", "bm_numtext"}, {"roleIds", names({"42"})}},
        Json{{"id", "bm_junk"}, {"roleIds", names({"role-junk"})}},
        Json{{"id", "bm_dup"}, {"roleIds", names({"role-admin"})}},
        Json{{"id", "bm_dup"}, {"roleIds", none()}},
        Json{{"id", "bm_listed"}, {"roleIds", names({kEveryone, "role-b"})}},
        Json{{"id", "bm_badroles"}, {"roleIds", "role-mod"}},
        Json{{"roleIds", names({"role-admin"})}},  // a record without an id
    });
    return doc;
}

// Each value names one change that document_for applies to the fixture.
enum class Variant { as_is, unclaimed, no_everyone_role, empty_everyone_role, roles_not_array };

// Builds a fresh fixture on every call, so no case sees another case's changes.
Json document_for(Variant variant) {
    Json doc = fixture();
    switch (variant) {
        case Variant::as_is:
            break;
        case Variant::unclaimed:
            doc["ownerId"] = nullptr;
            break;
        case Variant::no_everyone_role:
            // Index 0 is the @everyone role, so removing it lets cases check the built-in
            // defaults.
            doc["roles"].erase(0);
            break;
        case Variant::empty_everyone_role:
            // Keeps the role but empties its list. The cases expect no defaults then, so the
            // role's presence, not its content, turns the defaults off.
            doc["roles"][0]["permissions"] = none();
            break;
        case Variant::roles_not_array:
            // An object instead of a list: the cases expect the built-in defaults here too.
            doc["roles"] = Json::object();
            break;
    }
    return doc;
}

// A room of nullopt asks community-wide. The other fields feed has_permission directly.
struct Case {
    const char* what;
    Variant variant;
    const char* user;
    const char* permission;
    std::optional<const char*> room;
    bool expected;
};

// Trace of "role allow beats @everyone deny": in r-everyone-deny-send, pass 0 (@everyone) denies
// sendMessages, then pass 1 (role-mod) allows it, so the later pass wins and the answer is true.
// In r-member-deny, pass 2 denies bm_mod the same name, so the answer is false. In
// r-everyone-pass, bm_listed gets the allow only in pass 0, and pass 1 sees just role-b's deny, so
// the answer is false.
const Case kCases[] = {
    // Room first, before the owner.
    {"missing room refuses the owner", Variant::as_is, "bm_owner", "viewChannel", "nope", false},
    {"missing room refuses an admin", Variant::as_is, "bm_admin", "viewChannel", "nope", false},
    // Owner.
    {"owner holds any name", Variant::as_is, "bm_owner", "anyNameAtAll", std::nullopt, true},
    {"owner ignores a deny", Variant::as_is, "bm_owner", "sendMessages", "r-hidden", true},
    {"unclaimed community has no owner", Variant::unclaimed, "bm_owner", "manageRooms", std::nullopt, false},
    {"empty id is not the owner of an unclaimed community", Variant::unclaimed, "", "viewChannel", std::nullopt,
     false},
    {"empty id matches no id-less member record", Variant::as_is, "", "administrator", std::nullopt, false},
    // Members and roles.
    {"stranger holds nothing", Variant::as_is, "bm_stranger", "viewChannel", std::nullopt, false},
    {"@everyone grants its names", Variant::as_is, "bm_plain", "connect", std::nullopt, true},
    {"unheld name", Variant::as_is, "bm_plain", "manageRooms", std::nullopt, false},
    {"names match by exact case", Variant::as_is, "bm_mod", "customthing", std::nullopt, false},
    {"opaque name answers its own query", Variant::as_is, "bm_mod", "customThing", std::nullopt, true},
    {"defaults without an @everyone role", Variant::no_everyone_role, "bm_plain", "sendMessages", std::nullopt, true},
    {"defaults stop at the three names", Variant::no_everyone_role, "bm_plain", "manageRooms", std::nullopt, false},
    {"roles not a list: defaults", Variant::roles_not_array, "bm_plain", "connect", "r-open", true},
    {"empty @everyone role: no defaults", Variant::empty_everyone_role, "bm_plain", "viewChannel", std::nullopt,
     false},
    {"role without id counts for a null role id", Variant::as_is, "bm_null", "deleteMessages", std::nullopt, true},
    {"role without id not counted otherwise", Variant::as_is, "bm_plain", "deleteMessages", std::nullopt, false},
    {"number role id matches the number", Variant::as_is, "bm_num", "manageRoles", std::nullopt, true},
    {"number role id does not match its text", Variant::as_is, "bm_numtext", "manageRoles", std::nullopt, false},
    {"permissions not a list adds nothing", Variant::as_is, "bm_junk", "manageRoles", std::nullopt, false},
    {"roleIds not a list counts as none", Variant::as_is, "bm_badroles", "manageRooms", std::nullopt, false},
    {"first of two member records decides", Variant::as_is, "bm_dup", "manageRoles", std::nullopt, true},
    // Administrator.
    {"administrator holds everything", Variant::as_is, "bm_admin", "manageRoles", std::nullopt, true},
    {"administrator beats a member deny", Variant::as_is, "bm_admin", "viewChannel", "r-member-hidden", true},
    {"member deny of viewChannel", Variant::as_is, "bm_plain", "viewChannel", "r-member-hidden", false},
    {"an allowed administrator grants nothing", Variant::as_is, "bm_plain", "manageRoles", "r-allow-admin", false},
    // Passes.
    {"@everyone deny", Variant::as_is, "bm_plain", "sendMessages", "r-everyone-deny-send", false},
    {"role allow beats @everyone deny", Variant::as_is, "bm_mod", "sendMessages", "r-everyone-deny-send", true},
    {"member deny beats role allow", Variant::as_is, "bm_mod", "sendMessages", "r-member-deny", false},
    {"allow beats deny within a pass", Variant::as_is, "bm_split", "sendMessages", "r-split", true},
    {"allow beats deny in either order", Variant::as_is, "bm_split", "sendMessages", "r-split-rev", true},
    {"@everyone target acts in pass 0 only", Variant::as_is, "bm_listed", "sendMessages", "r-everyone-pass", false},
    {"malformed overwrites change nothing", Variant::as_is, "bm_plain", "viewChannel", "r-junk", true},
    {"overwrites not a list count as none", Variant::as_is, "bm_plain", "sendMessages", "r-bad-overwrites", true},
    {"first of two rooms decides", Variant::as_is, "bm_plain", "viewChannel", "r-open", true},
    // viewChannel in a room.
    {"hidden room hides sendMessages", Variant::as_is, "bm_plain", "sendMessages", "r-hidden", false},
    {"same query community-wide", Variant::as_is, "bm_plain", "sendMessages", std::nullopt, true},
    {"hidden room hides a role's permission", Variant::as_is, "bm_mod", "manageRooms", "r-hidden", false},
    {"viewChannel needs nothing more", Variant::as_is, "bm_plain", "viewChannel", "r-open", true},
};

TEST(Permissions, RulesOverOneCommunity) {
    for (const Case& c : kCases) {
        const Json doc = document_for(c.variant);
        // has_permission takes an optional string_view, so the optional C string is carried over,
        // and nullopt stays nullopt.
        std::optional<std::string_view> room;
        if (c.room) room = *c.room;
        // EXPECT rather than ASSERT, so one failing case does not stop the rest. The case text
        // labels each failure.
        EXPECT_EQ(has_permission(doc, c.user, c.permission, room), c.expected) << c.what;
    }
}

TEST(Permissions, SeesChangesOfTheDocumentItIsGiven) {
    // members[0] is bm_plain. Giving it role-mod should add manageRooms straight away.
    Json doc = fixture();
    ASSERT_FALSE(has_permission(doc, "bm_plain", "manageRooms"));
    doc["members"][0]["roleIds"] = names({"role-mod"});
    EXPECT_TRUE(has_permission(doc, "bm_plain", "manageRooms"));
}

TEST(Permissions, MatchingOverwritesSelectsOnePassInOrder) {
    // Each comment gives the index that the expected vectors below refer to.
    const Json overwrites = Json::array({
        role_overwrite(kEveryone, none(), none()),   // 0
        role_overwrite("role-b", none(), none()),    // 1
        member_overwrite("bm_x", none(), none()),    // 2
        role_overwrite(nullptr, none(), none()),     // 3: targetId null
        Json{{"type", "role"}},                      // 4: targetId missing
        role_overwrite("role-c", none(), none()),    // 5
        member_overwrite("bm_y", none(), none()),    // 6
        role_overwrite(kEveryone, none(), none()),   // 7
    });
    // A span over the JSON array's own elements. The addresses matching_overwrites returns can
    // then be turned back into indexes.
    const std::span<const Json> all(overwrites.get_ref<const Json::array_t&>());
    // The user holds @everyone, role-b and a null id. The null matches overwrites 3 and 4, whose
    // targetId is null or missing. role-c (5) and bm_y (6) match nothing.
    const Json role_ids = Json::array({kEveryone, "role-b", nullptr});
    const std::span<const Json> ids(role_ids.get_ref<const Json::array_t&>());

    auto indexes = [&](int pass) {
        std::vector<std::size_t> out;
        // Subtracting the span's start turns each returned pointer into an index. This assumes the
        // pointers point into `all`.
        for (const Json* o : matching_overwrites(all, pass, ids, "bm_x")) out.push_back(o - all.data());
        return out;
    };
    // Pass 0 takes only @everyone targets, in list order (0 then 7), even though the user also
    // lists that id. Pass 1 takes role overwrites for held ids. Pass 2 takes member overwrites for
    // this user.
    EXPECT_EQ(indexes(0), (std::vector<std::size_t>{0, 7}));
    EXPECT_EQ(indexes(1), (std::vector<std::size_t>{1, 3, 4}));
    EXPECT_EQ(indexes(2), (std::vector<std::size_t>{2}));
}

}  // namespace
}  // namespace bm
