// The role commands and the room permission command, called the way the dispatcher calls them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/dispatch.hpp"
#include "domain/dispatch_test_fixture.hpp"
#include "domain/room_role_cases.hpp"

namespace bm {
namespace {

using testing::CommandCase;
using testing::CommandEnv;
using testing::run_table;

// The built-in role's id, equal to the first role of roles_community. The room ids match that
// community's three rooms.
constexpr const char* kEveryone = "00000000-0000-4000-8000-000000000000";
constexpr const char* kGeneral = "11111111-1111-4111-8111-111111111111";
constexpr const char* kLounge = "22222222-2222-4222-8222-222222222222";
constexpr const char* kNotes = "33333333-3333-4333-8333-333333333333";

// Refusal texts, compared exactly. kGate is also what an unknown room yields for
// setRoomPermissions, before any content check.
constexpr const char* kGate = "Manage roles permission required";
constexpr const char* kBelow = "You can only manage roles below your highest role";
constexpr const char* kGrant = "You can only grant permissions you have";
constexpr const char* kCannotCreate = "Role limit or hierarchy prevents creation";
constexpr const char* kListChanged = "Role list changed. Reload before reordering.";
constexpr const char* kReorderBelow = "You can only reorder roles below your highest role";
constexpr const char* kOverridesChanged = "Channel permissions changed. Reload before saving.";
constexpr const char* kChangeNotHeld = "You can only change permissions you have";

// Ranks, highest first: Admin 10 (administrator), Lead 7 (manages roles and rooms, no pin or delete),
// Mod 5 (pin, delete), Ward 3 (manages roles; may not write in the general room), Junior 2, @everyone 0.
// The list is deliberately not in rank order. The owner has no member record; Keeper manages roles only in
// the notes room; Bare has no role list at all; Stale still lists a deleted role.
Json roles_community() {
    // Lounge has no overwrites key and bm_bare has no roleIds key, so deleting a role shows what
    // happens to absent lists. bm_stale's r-gone matches no role. The general room's denies for
    // bm_plain and bm_ward are the entries the setRoomPermissions cases edit.
    return Json::parse(R"({
      "ownerId": "bm_owner",
      "members": [
        {"id": "bm_admin", "roleIds": ["r-admin"]},
        {"id": "bm_lead", "roleIds": ["r-lead"]},
        {"id": "bm_mod", "roleIds": ["r-mod"]},
        {"id": "bm_ward", "roleIds": ["r-ward"]},
        {"id": "bm_plain", "roleIds": []},
        {"id": "bm_bare"},
        {"id": "bm_stale", "roleIds": ["r-gone"]},
        {"id": "bm_keeper", "roleIds": []}
      ],
      "roles": [
        {"id": "00000000-0000-4000-8000-000000000000", "name": "@everyone", "color": "#99aab5",
         "permissions": ["viewChannel", "sendMessages", "connect"], "position": 0},
        {"id": "r-junior", "name": "Junior", "color": "#99aab5", "permissions": ["connect"], "position": 2},
        {"id": "r-admin", "name": "Admin", "color": "#ff0000", "permissions": ["administrator"], "position": 10},
        {"id": "r-mod", "name": "Mod", "color": "#00ff00", "permissions": ["pinMessages", "deleteMessages"],
         "position": 5},
        {"id": "r-lead", "name": "Lead", "color": "#0000ff",
         "permissions": ["manageRoles", "manageRooms", "viewChannel", "sendMessages", "connect"], "position": 7},
        {"id": "r-ward", "name": "Ward", "color": "#99aab5", "permissions": ["manageRoles"], "position": 3}
      ],
      "rooms": [
        {"id": "11111111-1111-4111-8111-111111111111", "name": "general", "type": "chat",
         "creatorId": "bm_owner", "topic": "",
         "overwrites": [
           {"type": "role", "targetId": "r-mod", "allow": ["pinMessages"], "deny": []},
           {"type": "member", "targetId": "bm_plain", "allow": [], "deny": ["sendMessages"]},
           {"type": "member", "targetId": "bm_ward", "allow": [], "deny": ["sendMessages"]}
         ]},
        {"id": "22222222-2222-4222-8222-222222222222", "name": "lounge", "type": "call",
         "creatorId": "bm_owner", "topic": ""},
        {"id": "33333333-3333-4333-8333-333333333333", "name": "notes", "type": "chat",
         "creatorId": "bm_owner", "topic": "",
         "overwrites": [{"type": "member", "targetId": "bm_keeper", "allow": ["manageRoles"], "deny": []}]}
      ],
      "events": [],
      "audit": []
    })");
}

// The same community where @everyone itself may manage roles: Plain then passes the gate with rank 0.
Json everyone_manages_roles() {
    // roles[0] is @everyone in roles_community's list, so the name is added to the built-in role
    // itself.
    Json doc = roles_community();
    doc["roles"][0]["permissions"].push_back("manageRoles");
    return doc;
}

// Looks up a role by id, with value tolerating records that have no id. A miss returns a reference
// to a static null Json, so callers can test is_null() and the reference stays valid after return.
const Json& role_by_id(const Json& doc, std::string_view id) {
    for (const Json& role : doc["roles"])
        if (role.value("id", "") == id) return role;
    static const Json none;
    return none;
}

// Same lookup as role_by_id, over members.
const Json& member_by_id(const Json& doc, std::string_view id) {
    for (const Json& member : doc["members"])
        if (member.value("id", "") == id) return member;
    static const Json none;
    return none;
}

// Same lookup as role_by_id, over rooms.
const Json& room_by_id(const Json& doc, std::string_view id) {
    for (const Json& room : doc["rooms"])
        if (room.value("id", "") == id) return room;
    static const Json none;
    return none;
}

// "id=position" for every role, in list order.
std::string positions(const Json& doc) {
    std::string out;
    // dump shows the position's JSON type, so a text position prints in quotes. get<std::string>
    // requires every role id to be a string.
    for (const Json& role : doc["roles"]) out += role["id"].get<std::string>() + "=" + role["position"].dump() + " ";
    return out;
}

// Uses a fresh CommandEnv per call and reads the type from the command as the dispatcher does.
// Only doc carries state from one call to the next.
Status apply(Json& doc, std::string_view actor, const Json& command) {
    CommandEnv env;
    return apply_role_command(doc, actor, client_command_type(command), command, env.env);
}

// Builds JSON list text. For example, a quoted connect with count 3 gives
// ["connect","connect","connect"], and count 0 gives [].
std::string repeated(const char* item, int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += std::string(i ? "," : "") + item;
    return out + "]";
}

TEST(RoleCommands, PermissionGateComesFirst) {
    // Every command type, setRoomPermissions included, is refused before its payload is read when
    // the actor lacks manageRoles in the general room. bm_mod holds only pin and delete, bm_plain
    // nothing extra, bm_nobody has no member record, and bm_keeper holds manageRoles only in the
    // notes room.
    const char* types[] = {"setRoles", "createRole", "updateRole", "deleteRole", "reorderRoles", "setRoomPermissions"};
    for (const char* type : types) {
        for (const char* actor : {"bm_mod", "bm_plain", "bm_nobody", "bm_keeper"}) {
            Json doc = roles_community();
            const Json before = doc;
            // A payload that would be refused for its content: the gate must answer first.
            Json command = {{"type", type}, {"roomId", kGeneral}, {"roleIds", 5}, {"name", ""}};
            auto result = apply(doc, actor, command);
            ASSERT_FALSE(result.ok()) << type << " " << actor;
            EXPECT_EQ(result.error().message, kGate) << type << " " << actor;
            // A refusal leaves the document exactly as it was.
            EXPECT_TRUE(json_equal(doc, before));
        }
    }
}

TEST(RoleCommands, UnknownTypeAfterTheGate) {
    Json doc = roles_community();
    // The owner passes the gate and only then meets the unknown type, while bm_plain is stopped at
    // the gate. So the gate runs before the type is dispatched.
    auto result = apply(doc, "bm_owner", Json{{"type", "renameRole"}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Unknown role command");
    result = apply(doc, "bm_plain", Json{{"type", "renameRole"}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, kGate);
}

TEST(CreateRole, ChecksInOrder) {
    // The base creates Helpers with an upper-case colour and connect, a name held by every
    // accepted actor in the table.
    const Json base = Json::parse(
        R"({"type": "createRole", "name": "Helpers", "color": "#ABCDEF", "permissions": ["connect"]})");
    std::string e32;
    // 32 copies of é make 64 bytes but 32 characters, so the name limit counts characters. Adding
    // one more e makes 33 characters, which is refused.
    for (int i = 0; i < 32; ++i) e32 += "\u00e9";
    // The mixed cases show the order: name, then the shape of the permissions list, then colour,
    // then list entries and grants. A grant needs the actor to hold the name: bm_ward holds
    // connect through @everyone, an administrator holds any name, and administrator itself is just
    // another name. At most eight entries are allowed, repeats included, and names are
    // case-sensitive. A colour must be # plus six hex digits of either case, and a seven-character
    // text with more bytes fails. Null or a number is not refused.
    const std::vector<CommandCase> cases = {
        {"owner", "bm_owner", "{}", {}, nullptr},
        {"lead with a name it holds", "bm_lead", "{}", {}, nullptr},
        {"ward holds connect through @everyone", "bm_ward", "{}", {}, nullptr},
        {"administrator grants anything", "bm_admin", R"({"permissions": ["administrator", "pinMessages"]})", {}, nullptr},
        {"a name the actor lacks", "bm_lead", R"({"permissions": ["connect", "pinMessages"]})", {}, kGrant},
        {"administrator is granted like any name", "bm_lead", R"({"permissions": ["administrator"]})", {}, kGrant},
        {"name of 32 characters", "bm_owner", R"({"name": ")" + e32 + R"("})", {}, nullptr},
        {"name of 33 characters", "bm_owner", R"({"name": ")" + e32 + R"(e"})", {}, "Invalid role name"},
        {"name empty", "bm_owner", R"({"name": ""})", {}, "Invalid role name"},
        {"name of blanks", "bm_owner", R"({"name": " \u3000 "})", {}, "Invalid role name"},
        {"name not a text", "bm_owner", R"({"name": 5})", {}, "Invalid role name"},
        {"name missing", "bm_owner", "{}", {"name"}, "Invalid role name"},
        {"permissions missing", "bm_owner", "{}", {"permissions"}, "Invalid permissions"},
        {"permissions not a list", "bm_owner", R"({"permissions": "connect"})", {}, "Invalid permissions"},
        {"nine names", "bm_owner", R"({"permissions": )" + repeated(R"("connect")", 9) + "}", {}, "Invalid permissions"},
        {"repeats", "bm_owner", R"({"permissions": ["connect", "connect"]})", {}, nullptr},
        {"unknown name", "bm_owner", R"({"permissions": ["Connect"]})", {}, "Invalid permissions"},
        {"colour of four characters", "bm_owner", R"({"color": "#abc"})", {}, "Invalid color"},
        {"colour without #", "bm_owner", R"({"color": "1234567"})", {}, "Invalid color"},
        {"colour not hexadecimal", "bm_owner", R"({"color": "#12345g"})", {}, "Invalid color"},
        {"colour of seven characters but more bytes", "bm_owner", R"({"color": "#12345\u00e9"})", {}, "Invalid color"},
        {"colour null", "bm_owner", R"({"color": null})", {}, nullptr},
        {"colour a number", "bm_owner", R"({"color": 5})", {}, nullptr},
        {"name before colour", "bm_owner", R"({"name": "", "color": "bad"})", {}, "Invalid role name"},
        {"list form before colour", "bm_owner", R"({"permissions": 1, "color": "bad"})", {}, "Invalid permissions"},
        {"colour before list entries", "bm_owner", R"({"permissions": ["speak"], "color": "bad"})", {}, "Invalid color"},
        {"colour before grants", "bm_lead", R"({"permissions": ["pinMessages"], "color": "bad"})", {}, "Invalid color"},
    };
    // An accepted creation leaves seven roles, with the new one last at position 1.
    run_table(&apply_role_command, roles_community, base, cases, [](const Json& doc, const CommandCase& c) {
        EXPECT_EQ(doc["roles"].size(), 7u) << c.label;
        EXPECT_EQ(doc["roles"].back()["position"], 1) << c.label;
    });
}

TEST(CreateRole, NewRoleEntersAtTheBottom) {
    Json doc = roles_community();
    // A text position and a missing one, to show how creation treats positions that are not
    // numbers.
    doc["roles"].push_back({{"id", "r-odd"}, {"name", "Odd"}, {"position", "4"}});
    doc["roles"].push_back({{"id", "r-none"}, {"name", "None"}});
    const Json command = Json::parse(
        R"({"type": "createRole", "name": "  Helpers ", "color": "#ABCDEF", "permissions": ["connect", "connect"]})");
    ASSERT_TRUE(apply(doc, "bm_owner", command).ok());
    // The name is trimmed, the colour is kept as sent, and the repeated permission is kept. The
    // expected text lists keys alphabetically, as dump_compact prints them.
    EXPECT_EQ(dump_compact(doc["roles"].back()),
              R"({"color":"#ABCDEF","id":"00000000-0000-4000-8000-000000000001","name":"Helpers",)"
              R"("permissions":["connect","connect"],"position":1})");
    // Everybody but @everyone moves up one; a position that is not a number becomes 2.
    EXPECT_EQ(positions(doc), std::string(kEveryone) + "=0 r-junior=3 r-admin=11 r-mod=6 r-lead=8 r-ward=4 "
                                                       "r-odd=2 r-none=2 00000000-0000-4000-8000-000000000001=1 ");

    // A role created without a colour gets #99aab5.
    const Json plain = Json::parse(R"({"type": "createRole", "name": "Plain", "permissions": []})");
    ASSERT_TRUE(apply(doc, "bm_owner", plain).ok());
    EXPECT_EQ(doc["roles"].back()["color"], "#99aab5");
}

TEST(CreateRole, RoleLimitAndRankZero) {
    Json doc = roles_community();
    // Fills the list to 50 roles. One more creation still succeeds, giving 51, and after that the
    // owner is refused too.
    for (int i = 0; doc["roles"].size() < 50; ++i)
        doc["roles"].push_back({{"id", "r-fill-" + std::to_string(i)}, {"name", "Fill"}, {"permissions", Json::array()},
                                {"position", 1}});
    const Json command = Json::parse(R"({"type": "createRole", "name": "Last", "permissions": []})");
    ASSERT_TRUE(apply(doc, "bm_owner", command).ok());
    ASSERT_EQ(doc["roles"].size(), 51u);
    const struct {
        const char* label;
        const char* actor;
        const char* command;
        const char* error;
    } refusals[] = {
        {"limit, owner too", "bm_owner", R"({"type": "createRole", "name": "More", "permissions": []})", kCannotCreate},
        {"limit before grants", "bm_lead", R"({"type": "createRole", "name": "More", "permissions": ["pinMessages"]})",
         kCannotCreate},
        {"name before limit", "bm_owner", R"({"type": "createRole", "name": "", "permissions": []})", "Invalid role name"},
    };
    // The limit is checked after the name but before grants. So bm_lead, which lacks pinMessages,
    // still gets the limit message.
    for (const auto& r : refusals) {
        auto result = apply(doc, r.actor, Json::parse(r.command));
        ASSERT_FALSE(result.ok()) << r.label;
        EXPECT_EQ(result.error().message, r.error) << r.label;
    }

    // Managing roles through @everyone alone gives rank 0: no creation, whatever the limit.
    Json open = everyone_manages_roles();
    auto result = apply(open, "bm_plain", command);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, kCannotCreate);
}

TEST(UpdateRole, ChecksInOrder) {
    // The base renames r-mod (rank 5) and keeps only pinMessages, dropping deleteMessages.
    const Json base = Json::parse(
        R"({"type": "updateRole", "roleId": "r-mod", "name": "Moderators", "permissions": ["pinMessages"]})");
    // Only names the update adds must be held: bm_lead may drop deleteMessages and add connect,
    // but not add administrator. The target must rank below the actor's highest role: Lead (7) may
    // edit Mod but not itself or Admin. Ward (3) may not edit Mod, and may edit Junior only when
    // the update adds no name Ward lacks. Name, list shape and colour are checked before the role
    // lookup. An unknown name in the list is never reached when the role is unknown.
    const std::vector<CommandCase> cases = {
        {"owner", "bm_owner", "{}", {}, nullptr},
        {"removing needs nothing", "bm_lead", "{}", {}, nullptr},
        {"kept names need nothing", "bm_lead", R"({"permissions": ["deleteMessages", "pinMessages", "connect"]})", {},
         nullptr},
        {"adding a name the actor lacks", "bm_lead", R"({"permissions": ["pinMessages", "administrator"]})", {}, kGrant},
        {"own highest role", "bm_lead", R"({"roleId": "r-lead"})", {}, kBelow},
        {"a role above", "bm_lead", R"({"roleId": "r-admin"})", {}, kBelow},
        {"ward below mod", "bm_ward", "{}", {}, kBelow},
        {"ward over junior, new name it lacks", "bm_ward", R"({"roleId": "r-junior"})", {}, kGrant},
        {"ward over junior, removing", "bm_ward", R"({"roleId": "r-junior", "permissions": []})", {}, nullptr},
        {"unknown role", "bm_owner", R"({"roleId": "r-none"})", {}, "Unknown role"},
        {"role id missing", "bm_owner", "{}", {"roleId"}, "Unknown role"},
        {"role id not a text", "bm_owner", R"({"roleId": 5})", {}, "Unknown role"},
        {"name before role", "bm_owner", R"({"roleId": "r-none", "name": " "})", {}, "Invalid role name"},
        {"list before role", "bm_owner", R"({"roleId": "r-none", "permissions": {}})", {}, "Invalid permissions"},
        {"colour before role", "bm_owner", R"({"roleId": "r-none", "color": "#1234567"})", {}, "Invalid color"},
        {"hierarchy before grants", "bm_lead", R"({"roleId": "r-admin", "permissions": ["pinMessages"]})", {}, kBelow},
        {"list entries checked after the hierarchy", "bm_owner", R"({"roleId": "r-none", "permissions": ["x"]})", {},
         "Unknown role"},
    };
    run_table(&apply_role_command, roles_community, base, cases);
}

TEST(UpdateRole, WritesNameColourAndPermissions) {
    Json doc = roles_community();
    ASSERT_TRUE(apply(doc, "bm_owner", Json::parse(R"({"type": "updateRole", "roleId": "r-mod",
        "name": " Moderators ", "permissions": ["pinMessages", "pinMessages"]})")).ok());
    // Without a colour the role goes back to the default one; id and position stay.
    EXPECT_EQ(dump_compact(role_by_id(doc, "r-mod")),
              R"({"color":"#99aab5","id":"r-mod","name":"Moderators","permissions":["pinMessages","pinMessages"],"position":5})");

    // For @everyone the sent name is ignored and stays @everyone. The colour and permissions
    // change, and the position stays 0.
    ASSERT_TRUE(apply(doc, "bm_owner", Json::parse(R"({"type": "updateRole",
        "roleId": "00000000-0000-4000-8000-000000000000", "name": "Everybody", "color": "#123ABC",
        "permissions": ["viewChannel"]})")).ok());
    EXPECT_EQ(dump_compact(role_by_id(doc, kEveryone)),
              R"({"color":"#123ABC","id":"00000000-0000-4000-8000-000000000000","name":"@everyone",)"
              R"("permissions":["viewChannel"],"position":0})");
}

TEST(DeleteRole, ChecksInOrder) {
    const Json base = Json::parse(R"({"type": "deleteRole", "roleId": "r-mod"})");
    // Lead (7) may delete Mod (5). Ward (3), and Lead acting on its own role, are refused by rank.
    // @everyone is refused by name for any actor that outranks it.
    const std::vector<CommandCase> cases = {
        {"owner", "bm_owner", "{}", {}, nullptr},
        {"lead over mod", "bm_lead", "{}", {}, nullptr},
        {"ward below mod", "bm_ward", "{}", {}, kBelow},
        {"own highest role", "bm_lead", R"({"roleId": "r-lead"})", {}, kBelow},
        {"unknown role", "bm_owner", R"({"roleId": "r-none"})", {}, "Unknown role"},
        {"role id missing", "bm_owner", "{}", {"roleId"}, "Unknown role"},
        {"@everyone, owner", "bm_owner", std::string(R"({"roleId": ")") + kEveryone + R"("})", {},
         "@everyone cannot be deleted"},
        {"@everyone, lead", "bm_lead", std::string(R"({"roleId": ")") + kEveryone + R"("})", {},
         "@everyone cannot be deleted"},
    };
    // Each accepted deletion leaves no r-mod in the role list.
    run_table(&apply_role_command, roles_community, base, cases, [](const Json& doc, const CommandCase& c) {
        EXPECT_TRUE(role_by_id(doc, "r-mod").is_null()) << c.label;
    });

    Json open = everyone_manages_roles();
    // bm_plain has rank 0, so it meets the hierarchy check first and never reaches the @everyone
    // message.
    auto result = apply(open, "bm_plain", Json{{"type", "deleteRole"}, {"roleId", kEveryone}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, kBelow);  // rank 0 is not above @everyone
}

TEST(DeleteRole, RemovesTheRoleEverywhere) {
    Json doc = roles_community();
    // members[2] is bm_mod. Its list holds r-mod twice to show that every copy is removed.
    doc["members"][2]["roleIds"] = {"r-mod", "r-junior", "r-mod"};
    // A member overwrite whose target text happens to equal the role id is not the role's.
    doc["rooms"][0]["overwrites"].push_back({{"type", "member"}, {"targetId", "r-mod"}, {"allow", Json::array()},
                                             {"deny", Json::array()}});
    ASSERT_TRUE(apply(doc, "bm_owner", Json{{"type", "deleteRole"}, {"roleId", "r-mod"}}).ok());

    EXPECT_TRUE(role_by_id(doc, "r-mod").is_null());
    EXPECT_EQ(doc["roles"].size(), 5u);
    EXPECT_EQ(dump_compact(member_by_id(doc, "bm_mod")["roleIds"]), R"(["r-junior"])");
    // Only the deleted id is removed. r-gone, which names no role, stays.
    EXPECT_EQ(dump_compact(member_by_id(doc, "bm_stale")["roleIds"]), R"(["r-gone"])");
    // Records without the lists receive them as null.
    EXPECT_EQ(dump_compact(member_by_id(doc, "bm_bare")), R"({"id":"bm_bare","roleIds":null})");
    EXPECT_EQ(dump_compact(room_by_id(doc, kLounge)["overwrites"]), "null");
    // The r-mod role entry is dropped, and the remaining entries keep their order.
    EXPECT_EQ(dump_compact(room_by_id(doc, kGeneral)["overwrites"]),
              R"([{"allow":[],"deny":["sendMessages"],"targetId":"bm_plain","type":"member"},)"
              R"({"allow":[],"deny":["sendMessages"],"targetId":"bm_ward","type":"member"},)"
              R"({"allow":[],"deny":[],"targetId":"r-mod","type":"member"}])");
    // The notes room's only entry concerns another target, so it is kept.
    EXPECT_EQ(room_by_id(doc, kNotes)["overwrites"].size(), 1u);
}

TEST(ReorderRoles, ChecksInOrder) {
    // Current order: admin, lead, mod, ward, junior.
    const Json base = Json::parse(
        R"({"type": "reorderRoles", "roleIds": ["r-admin", "r-lead", "r-mod", "r-ward", "r-junior"]})");
    // The list must name every role except @everyone exactly once. Repeats, omissions, @everyone,
    // unknown ids or a non-list all give kListChanged, and this is checked before rank. A
    // non-owner may only rearrange roles strictly below its highest role, so that role and any
    // above it keep their places. Lead may shuffle Mod, Ward and Junior but may not move itself
    // either way, and Ward may not swap itself with Junior. Admin, at the top, may reorder
    // everything.
    const std::vector<CommandCase> cases = {
        {"owner, unchanged", "bm_owner", "{}", {}, nullptr},
        {"owner, reversed", "bm_owner", R"({"roleIds": ["r-junior", "r-ward", "r-mod", "r-lead", "r-admin"]})", {},
         nullptr},
        {"repeated id", "bm_owner", R"({"roleIds": ["r-admin", "r-admin", "r-mod", "r-ward", "r-junior"]})", {},
         kListChanged},
        {"one missing", "bm_owner", R"({"roleIds": ["r-admin", "r-lead", "r-mod", "r-ward"]})", {}, kListChanged},
        {"@everyone listed", "bm_owner",
         std::string(R"({"roleIds": ["r-admin", "r-lead", "r-mod", "r-ward", "r-junior", ")") + kEveryone + R"("]})",
         {}, kListChanged},
        {"unknown id", "bm_owner", R"({"roleIds": ["r-admin", "r-lead", "r-mod", "r-ward", "r-gone"]})", {},
         kListChanged},
        {"list missing", "bm_owner", "{}", {"roleIds"}, kListChanged},
        {"list not a list", "bm_owner", R"({"roleIds": "r-admin"})", {}, kListChanged},
        {"lead rearranges below itself", "bm_lead",
         R"({"roleIds": ["r-admin", "r-lead", "r-junior", "r-ward", "r-mod"]})", {}, nullptr},
        {"lead moves itself up", "bm_lead", R"({"roleIds": ["r-lead", "r-admin", "r-mod", "r-ward", "r-junior"]})", {},
         kReorderBelow},
        {"lead moves itself down", "bm_lead", R"({"roleIds": ["r-admin", "r-mod", "r-lead", "r-ward", "r-junior"]})",
         {}, kReorderBelow},
        {"ward swaps the two lowest", "bm_ward", R"({"roleIds": ["r-admin", "r-lead", "r-mod", "r-junior", "r-ward"]})",
         {}, kReorderBelow},
        {"ward unchanged", "bm_ward", "{}", {}, nullptr},
        {"administrator at the top", "bm_admin",
         R"({"roleIds": ["r-admin", "r-junior", "r-ward", "r-mod", "r-lead"]})", {}, nullptr},
        {"list before hierarchy", "bm_lead", R"({"roleIds": ["r-lead", "r-lead", "r-mod", "r-ward", "r-junior"]})", {},
         kListChanged},
    };
    run_table(&apply_role_command, roles_community, base, cases);
}

TEST(ReorderRoles, RenumbersFromTheTop) {
    Json doc = roles_community();
    ASSERT_TRUE(apply(doc, "bm_owner", Json::parse(R"({"type": "reorderRoles",
        "roleIds": ["r-admin", "r-lead", "r-mod", "r-ward", "r-junior"]})")).ok());
    // Positions run from the list length for the first id down to 1 for the last, so five ids give
    // Admin 5 down to Junior 1. @everyone stays 0, and the stored order of the roles array never
    // changes; only positions do.
    EXPECT_EQ(positions(doc), std::string(kEveryone) + "=0 r-junior=1 r-admin=5 r-mod=3 r-lead=4 r-ward=2 ");
    ASSERT_TRUE(apply(doc, "bm_owner", Json::parse(R"({"type": "reorderRoles",
        "roleIds": ["r-junior", "r-ward", "r-mod", "r-lead", "r-admin"]})")).ok());
    // Reversing the list reverses the numbers: Junior gets 5 and Admin gets 1.
    EXPECT_EQ(positions(doc), std::string(kEveryone) + "=0 r-junior=5 r-admin=1 r-mod=3 r-lead=2 r-ward=4 ");
}

TEST(ReorderRoles, OnlyEveryoneAndRankZero) {
    // With @everyone alone, the owner may send an empty list or none at all, since there is
    // nothing to name.
    Json lone = roles_community();
    lone["roles"] = Json::array({lone["roles"][0]});
    for (const char* command : {R"({"type": "reorderRoles", "roleIds": []})", R"({"type": "reorderRoles"})"}) {
        Json doc = lone;
        EXPECT_TRUE(apply(doc, "bm_owner", Json::parse(command)).ok()) << command;
    }

    // bm_plain passes the gate through @everyone but has rank 0, so reordering is refused with a
    // message of its own.
    Json open = everyone_manages_roles();
    auto result = apply(open, "bm_plain", Json::parse(R"({"type": "reorderRoles",
        "roleIds": ["r-admin", "r-lead", "r-mod", "r-ward", "r-junior"]})"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Role hierarchy prevents reordering");

    open["roles"] = Json::array({open["roles"][0]});  // nothing to reorder, but a non-owner still needs a role
    result = apply(open, "bm_plain", Json::parse(R"({"type": "reorderRoles", "roleIds": []})"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Role hierarchy prevents reordering");
}

TEST(SetRoles, ChecksInOrder) {
    // The base gives bm_plain the single role r-junior. bm_lead outranks that role and holds its
    // only name, connect.
    const Json base = Json::parse(R"({"type": "setRoles", "userId": "bm_plain", "roleIds": ["r-junior"]})");
    // The list's shape and size come first: at most 20 entries, repeats allowed. Next comes the
    // member, which must have a record, so the owner cannot be targeted. Then each entry must be
    // the id text of an existing role other than @everyone. Only the difference from the current
    // list is judged. Removals come first, and a role that no longer exists cannot be ranked,
    // giving Unknown role. Additions must rank below the actor and carry only names it holds, with
    // rank checked before names.
    const std::vector<CommandCase> cases = {
        {"owner", "bm_owner", "{}", {}, nullptr},
        {"lead adds a role it may hand out", "bm_lead", "{}", {}, nullptr},
        {"repeats kept", "bm_owner", R"({"roleIds": ["r-mod", "r-junior", "r-mod"]})", {}, nullptr},
        {"twenty ids", "bm_owner", R"({"roleIds": )" + repeated(R"("r-junior")", 20) + "}", {}, nullptr},
        {"twenty-one ids", "bm_owner", R"({"roleIds": )" + repeated(R"("r-junior")", 21) + "}", {},
         "Invalid role assignment"},
        {"list missing", "bm_owner", "{}", {"roleIds"}, "Invalid role assignment"},
        {"list not a list", "bm_owner", R"({"roleIds": "r-junior"})", {}, "Invalid role assignment"},
        {"@everyone", "bm_owner", std::string(R"({"roleIds": [")") + kEveryone + R"("]})", {},
         "Invalid role assignment"},
        {"unknown role", "bm_owner", R"({"roleIds": ["r-junior", "r-gone"]})", {}, "Invalid role assignment"},
        {"not a text", "bm_owner", R"({"roleIds": [5]})", {}, "Invalid role assignment"},
        {"unknown member", "bm_owner", R"({"userId": "bm_none"})", {}, "Member not found"},
        {"member id missing", "bm_owner", "{}", {"userId"}, "Member not found"},
        {"the owner has no record", "bm_owner", R"({"userId": "bm_owner"})", {}, "Member not found"},
        {"list size before member", "bm_owner", R"({"userId": "bm_none", "roleIds": 1})", {}, "Invalid role assignment"},
        {"member before role ids", "bm_owner", std::string(R"({"userId": "bm_none", "roleIds": [")") + kEveryone + R"("]})",
         {}, "Member not found"},
        {"adding a role with names the actor lacks", "bm_lead", R"({"roleIds": ["r-mod"]})", {}, kGrant},
        {"adding a role above", "bm_lead", R"({"roleIds": ["r-lead"]})", {}, kBelow},
        {"hierarchy before grants", "bm_lead", R"({"roleIds": ["r-mod", "r-lead"]})", {}, kBelow},
        {"removing a role below", "bm_lead", R"({"userId": "bm_mod", "roleIds": []})", {}, nullptr},
        {"removing a role above", "bm_lead", R"({"userId": "bm_admin", "roleIds": []})", {}, kBelow},
        {"unchanged list needs no rank", "bm_lead", R"({"userId": "bm_admin", "roleIds": ["r-admin"]})", {}, nullptr},
        {"dropping a deleted role", "bm_lead", R"({"userId": "bm_stale", "roleIds": []})", {}, "Unknown role"},
        {"removals before additions", "bm_lead", R"({"userId": "bm_stale", "roleIds": ["r-admin"]})", {},
         "Unknown role"},
        {"own roles within the rules", "bm_lead", R"({"userId": "bm_lead", "roleIds": ["r-lead", "r-junior"]})", {},
         nullptr},
        {"member without a role list", "bm_owner", R"({"userId": "bm_bare"})", {}, nullptr},
    };
    // The member's stored list must equal the sent list exactly, order and repeats included. The
    // command is rebuilt from base and the case to compare against.
    run_table(&apply_role_command, roles_community, base, cases, [&](const Json& doc, const CommandCase& c) {
        const Json command = testing::with_changes(base, c);
        EXPECT_TRUE(json_equal(member_by_id(doc, command["userId"].get<std::string>())["roleIds"], command["roleIds"]))
            << c.label;
    });
}

TEST(SetRoomPermissions, ChecksInOrder) {
    // The general room's current overwrites, used both as the base list and as the expected list.
    const char* current = R"([
        {"type": "role", "targetId": "r-mod", "allow": ["pinMessages"], "deny": []},
        {"type": "member", "targetId": "bm_plain", "allow": [], "deny": ["sendMessages"]},
        {"type": "member", "targetId": "bm_ward", "allow": [], "deny": ["sendMessages"]}])";
    // Only names whose placement changes must be held by the actor in this room, counting the
    // room's overwrites. Re-sending the list needs nothing, and dropping an entry needs each of
    // its names. bm_ward is denied sendMessages here, so it may not move or remove that deny.
    // Targets are not ranked, so bm_lead may add an entry for Admin.
    Json base = {{"type", "setRoomPermissions"}, {"roomId", kGeneral}, {"overwrites", Json::parse(current)}};
    // Wraps entry text as a command fragment that sets only overwrites.
    auto list = [](const std::string& entries) { return R"({"overwrites": [)" + entries + "]}"; };
    const std::string mod = R"({"type": "role", "targetId": "r-mod", "allow": ["pinMessages"], "deny": []})";
    const std::string plain = R"({"type": "member", "targetId": "bm_plain", "allow": [], "deny": ["sendMessages"]})";
    const std::string ward = R"({"type": "member", "targetId": "bm_ward", "allow": [], "deny": ["sendMessages"]})";
    // The same three entries as current, in another order, sent as expectedOverwrites. The
    // different order alone is enough for kOverridesChanged.
    const std::string reordered = std::string(R"({"expectedOverwrites": [)") + plain + "," + mod + "," + ward + "]}";
    // The room is resolved inside the gate, so an unknown or missing room gives kGate even to the
    // owner, and bm_keeper passes only in notes. Next comes the list shape, then
    // expectedOverwrites, which must equal the stored list exactly: order counts, null differs
    // from [], and a room with no list matches [] only. Entries are checked one at a time. Each
    // needs the right form (an object, the exact lower-case type, no repeated target), then an
    // existing target, then allow and deny lists of at most eight names, repeats counted, with no
    // administrator and no name in both.
    const std::vector<CommandCase> cases = {
        {"re-sending the list needs no names", "bm_ward", "{}", {}, nullptr},
        {"owner clears", "bm_owner", R"({"overwrites": []})", {}, nullptr},
        {"unknown room, owner too", "bm_owner", R"({"roomId": "55555555-5555-4555-8555-555555555555"})", {}, kGate},
        {"room id missing", "bm_owner", "{}", {"roomId"}, kGate},
        {"room id not a text", "bm_owner", R"({"roomId": 5})", {}, kGate},
        {"keeper outside its room", "bm_keeper", "{}", {}, kGate},
        {"keeper in its room", "bm_keeper",
         std::string(R"({"roomId": ")") + kNotes +
             R"(", "overwrites": [{"type": "member", "targetId": "bm_keeper", "allow": ["manageRoles"], "deny": []}]})",
         {}, nullptr},
        {"list missing", "bm_owner", "{}", {"overwrites"}, "Invalid channel overrides"},
        {"list not a list", "bm_owner", R"({"overwrites": {}})", {}, "Invalid channel overrides"},
        {"list before expected", "bm_owner", R"({"overwrites": 1, "expectedOverwrites": []})", {},
         "Invalid channel overrides"},
        {"expected equal", "bm_lead", std::string(R"({"expectedOverwrites": )") + current + "}", {}, nullptr},
        {"expected in another order", "bm_owner", reordered, {}, kOverridesChanged},
        {"expected null", "bm_owner", R"({"expectedOverwrites": null})", {}, kOverridesChanged},
        {"expected empty for a room that never had a list", "bm_owner",
         std::string(R"({"roomId": ")") + kLounge + R"(", "expectedOverwrites": []})", {}, nullptr},
        {"expected null for a room that never had a list", "bm_owner",
         std::string(R"({"roomId": ")") + kLounge + R"(", "expectedOverwrites": null})", {}, kOverridesChanged},
        {"expected before entries", "bm_owner", R"({"expectedOverwrites": [], "overwrites": [5]})", {},
         kOverridesChanged},
        {"entry not an object", "bm_owner", list("5"), {}, "Invalid channel override target"},
        {"type letter case", "bm_owner", list(R"({"type": "Role", "targetId": "r-mod", "allow": [], "deny": []})"), {},
         "Invalid channel override target"},
        {"type missing", "bm_owner", list(R"({"targetId": "r-mod", "allow": [], "deny": []})"), {},
         "Invalid channel override target"},
        {"same role twice", "bm_owner", list(mod + "," + mod), {}, "Invalid channel override target"},
        {"unknown role", "bm_owner", list(R"({"type": "role", "targetId": "r-gone", "allow": [], "deny": []})"), {},
         "Unknown override target"},
        {"unknown member", "bm_owner", list(R"({"type": "member", "targetId": "bm_none", "allow": [], "deny": []})"),
         {}, "Unknown override target"},
        {"member id as a role", "bm_owner", list(R"({"type": "role", "targetId": "bm_plain", "allow": [], "deny": []})"),
         {}, "Unknown override target"},
        {"@everyone entry", "bm_owner",
         list(std::string(R"({"type": "role", "targetId": ")") + kEveryone + R"(", "allow": [], "deny": ["connect"]})"),
         {}, nullptr},
        {"a role above the actor", "bm_lead",
         list(mod + "," + plain + "," + ward +
              R"(, {"type": "role", "targetId": "r-admin", "allow": ["viewChannel"], "deny": []})"),
         {}, nullptr},
        {"allow missing", "bm_owner", list(R"({"type": "role", "targetId": "r-mod", "deny": []})"), {},
         "Invalid override permissions"},
        {"administrator", "bm_owner", list(R"({"type": "role", "targetId": "r-mod", "allow": ["administrator"], "deny": []})"),
         {}, "Invalid override permissions"},
        {"deny not a list", "bm_owner", list(R"({"type": "role", "targetId": "r-mod", "allow": [], "deny": "connect"})"),
         {}, "Invalid override permissions"},
        {"eight repeats", "bm_owner",
         list(R"({"type": "role", "targetId": "r-mod", "allow": )" + repeated(R"("connect")", 8) + R"(, "deny": []})"),
         {}, nullptr},
        {"nine names", "bm_owner",
         list(R"({"type": "role", "targetId": "r-mod", "allow": )" + repeated(R"("connect")", 9) + R"(, "deny": []})"),
         {}, "Invalid override permissions"},
        {"conflict", "bm_owner",
         list(R"({"type": "role", "targetId": "r-mod", "allow": ["sendMessages"], "deny": ["sendMessages"]})"), {},
         "Conflicting override permissions"},
        {"one entry at a time", "bm_owner",
         list(R"({"type": "role", "targetId": "r-mod", "allow": ["connect"], "deny": ["connect"]}, {"type": "x"})"), {},
         "Conflicting override permissions"},
        {"target before names", "bm_owner", list(R"({"type": "role", "targetId": "r-gone", "allow": 1, "deny": 1})"),
         {}, "Unknown override target"},
        {"dropping an entry needs its names", "bm_lead", list(plain + "," + ward), {}, kChangeNotHeld},
        {"dropping an entry with names held", "bm_lead", list(mod + "," + ward), {}, nullptr},
        {"adding a held name to an entry", "bm_lead",
         list(R"({"type": "role", "targetId": "r-mod", "allow": ["pinMessages", "connect"], "deny": []},)" + plain +
              "," + ward),
         {}, nullptr},
        {"moving a name the actor lacks", "bm_lead",
         list(R"({"type": "role", "targetId": "r-mod", "allow": [], "deny": ["pinMessages"]},)" + plain + "," + ward),
         {}, kChangeNotHeld},
        {"moving sendMessages without holding it here", "bm_ward",
         list(mod + R"(, {"type": "member", "targetId": "bm_plain", "allow": ["sendMessages"], "deny": []},)" + ward),
         {}, kChangeNotHeld},
        {"removing a deny without holding the name here", "bm_ward", list(mod + "," + ward), {}, kChangeNotHeld},
        {"moving sendMessages while holding it", "bm_lead",
         list(mod + R"(, {"type": "member", "targetId": "bm_plain", "allow": ["sendMessages"], "deny": []},)" + ward),
         {}, nullptr},
    };
    // Accepted cases store the room's overwrites exactly as sent.
    run_table(&apply_role_command, roles_community, base, cases, [&](const Json& doc, const CommandCase& c) {
        const Json command = testing::with_changes(base, c);
        EXPECT_TRUE(json_equal(room_by_id(doc, command["roomId"].get<std::string>())["overwrites"],
                               command["overwrites"]))
            << c.label;
    });
}

TEST(SetRoomPermissions, StoresTheListAsSent) {
    Json doc = roles_community();
    // A role whose id text equals bm_plain's member id, so the role entry below names an existing
    // target.
    doc["roles"].push_back({{"id", "bm_plain"}, {"name", "Twin"}, {"permissions", Json::array()}, {"position", 1}});
    // A role entry and a member entry whose target texts are equal are different targets; extra keys stay.
    const Json overwrites = Json::parse(R"([
        {"type": "member", "targetId": "bm_plain", "allow": ["connect", "connect"], "deny": [], "note": "x"},
        {"type": "role", "targetId": "bm_plain", "allow": [], "deny": ["viewChannel"]}])");
    ASSERT_TRUE(apply(doc, "bm_owner", Json{{"type", "setRoomPermissions"}, {"roomId", kLounge},
                                           {"overwrites", overwrites}})
                    .ok());
    // Compared as dumped text, so the repeated connect and the entry order must survive along with
    // the note key.
    EXPECT_EQ(dump_compact(room_by_id(doc, kLounge)["overwrites"]), dump_compact(overwrites));
}

TEST(SetRoomPermissions, ListLimit) {
    Json doc = roles_community();
    Json overwrites = Json::array();
    for (int i = 0; i < 201; ++i) {
        const std::string id = "bm_m" + std::to_string(i);
        // Each entry targets a member added for it, so only the list size can cause the refusal.
        doc["members"].push_back({{"id", id}, {"roleIds", Json::array()}});
        overwrites.push_back({{"type", "member"}, {"targetId", id}, {"allow", Json::array()}, {"deny", Json::array()}});
    }
    Json command = {{"type", "setRoomPermissions"}, {"roomId", kLounge}, {"overwrites", overwrites}};
    // 201 entries are refused with the list-shape message.
    auto result = apply(doc, "bm_owner", command);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Invalid channel overrides");
    // erase(200) drops the last entry, leaving 200, the largest list accepted.
    command["overwrites"].erase(200);
    EXPECT_TRUE(apply(doc, "bm_owner", command).ok());
    EXPECT_EQ(room_by_id(doc, kLounge)["overwrites"].size(), 200u);
}

}  // namespace
}  // namespace bm
