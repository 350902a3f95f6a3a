// The role commands (assign, create, update, delete, reorder) and the room permission command. Every command
// finishes all of its checks before its first write; the hierarchy rules live in roles/role_order.hpp and
// the grant rule in roles/role_rules.hpp.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/encoding.hpp"
#include "domain/dispatch.hpp"
#include "domain/dispatch_fields.hpp"
#include "roles/permissions.hpp"
#include "roles/role_order.hpp"
#include "roles/role_rules.hpp"

namespace bm {
namespace {

using dispatch_detail::field_or_null;
using dispatch_detail::has_key;
using dispatch_detail::is_string_equal;

// create_role refuses once the "roles" array already holds this many entries. Every entry counts,
// whatever its kind.
constexpr std::size_t kMaxRoles = 51;  // @everyone included
// set_roles refuses a requested list longer than this before looking at any id.
constexpr std::size_t kMaxAssignedRoles = 20;
// The limit is counted in code points after trimming white space, not in bytes.
constexpr std::size_t kMaxRoleNameChars = 32;
// This is the most entries set_room_permissions accepts in one `overwrites` list.
constexpr std::size_t kMaxOverwrites = 200;
// This colour is used when the command's `color` is not a text (absent, null, a number).
constexpr std::string_view kDefaultColor = "#99aab5";

// reorder_roles answers this for a wrong count, an unknown id or a repeated id alike.
constexpr const char* kRoleListChanged = "Role list changed. Reload before reordering.";
constexpr const char* kCannotCreate = "Role limit or hierarchy prevents creation";

bool is_everyone(const Json& id) { return is_string_equal(id, EVERYONE_ROLE_ID); }

// A value that is not an array gives an empty span. The span points into the array's own storage,
// so it holds only while that array is left unchanged.
std::span<const Json> as_list(const Json& value) {
    if (!value.is_array()) return {};
    const auto& items = value.get_ref<const Json::array_t&>();
    return {items.data(), items.size()};
}

bool contains_value(std::span<const Json> list, const Json& value) {
    return std::any_of(list.begin(), list.end(), [&](const Json& entry) { return json_equal(entry, value); });
}

// The first role whose id equals `id` as a JSON value.
const Json* role_with_id(const Json& document, const Json& id) {
    // A role without an `id` reads as null here, so a null `id` matches the first such role.
    for (const Json& role : array_field(document, "roles"))
        if (json_equal(field_or_null(role, "id"), id)) return &role;
    return nullptr;
}

// The array under `key`, to change in place, or nullptr when there is none (nothing is created).
Json* mutable_array(Json& document, std::string_view key) {
    auto array = state_array(document, key);
    // A failure from state_array also reads as no array.
    return array ? *array : nullptr;
}

// A role id as text for the hierarchy check; anything but a text reads as the empty text.
std::string_view text_of(const Json& value) {
    // check_role_hierarchy then sees "" for an id that is not a text.
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}


struct RoleFields {
    std::string name;
    std::string color;
    // This points into the command's `permissions` array and is copied into the document only when
    // the role is written.
    std::span<const Json> permissions;
};

// The name, permission list and colour that createRole and updateRole share, checked in this order.
Result<RoleFields> read_role_fields(const Json& command) {
    RoleFields fields;
    // Example: "  Mods " trims to "Mods", 4 code points, which is accepted. A name of only spaces
    // trims to 0 and is refused.
    const std::string_view name = trim_white_space(str_field(command, "name"));
    const std::size_t chars = count_code_points(name);
    if (chars < 1 || chars > kMaxRoleNameChars) return Failure("Invalid role name");
    fields.name = std::string(name);
    const Json& permissions = field_or_null(command, "permissions");
    // Only the kind is checked here; which names may be granted is decided by
    // check_granted_permissions.
    if (!permissions.is_array()) return Failure("Invalid permissions");
    fields.permissions = as_list(permissions);
    const Json& color = field_or_null(command, "color");
    if (color.is_string()) {
        const std::string& text = color.get_ref<const std::string&>();
        // It must be exactly 7 bytes: "#" then six hex digits. "#abc" fails on length.
        if (text.size() != 7 || text[0] != '#' || !std::all_of(text.begin() + 1, text.end(), is_hex_digit))
            return Failure("Invalid color");
        fields.color = text;
    } else {
        fields.color = std::string(kDefaultColor);
    }
    return fields;
}

Status create_role(Json& document, std::string_view actor, const Json& command, const DispatchEnv& env) {
    auto fields = read_role_fields(command);
    if (!fields) return std::move(fields).error();
    // The checks run in this order: fields, role count, the actor having a nonzero top position,
    // then the grant check against an empty base. Nothing is written before all of them pass.
    if (array_field(document, "roles").size() >= kMaxRoles) return Failure(kCannotCreate);
    if (top_role_position(document, actor) == 0) return Failure(kCannotCreate);
    if (auto granted = check_granted_permissions(document, actor, fields->permissions, {}); !granted)
        return std::move(granted).error();
    auto roles = state_array(document, "roles");
    if (!roles) return std::move(roles).error();

    // The new role enters at the bottom, just above @everyone: everybody else moves up one.
    for (Json& role : **roles) {
        if (!role.is_object() || is_everyone(field_or_null(role, "id"))) continue;
        const std::optional<std::uint64_t> position = non_negative_integer(field_or_null(role, "position"));
        // Example: a role at 3 moves to 4, and the largest value stays where it is. A role without
        // a usable position gets 2, just above the new role at 1. Non-objects and @everyone keep
        // their values.
        role["position"] = position ? saturating_add(*position, 1) : std::uint64_t{2};
    }
    Json role = Json::object();
    role["id"] = env.ids.new_id();
    role["name"] = std::move(fields->name);
    role["color"] = std::move(fields->color);
    role["permissions"] = Json::array_t(fields->permissions.begin(), fields->permissions.end());
    role["position"] = std::uint64_t{1};
    (*roles)->push_back(std::move(role));
    return success();
}

Status update_role(Json& document, std::string_view actor, const Json& command) {
    auto fields = read_role_fields(command);
    if (!fields) return std::move(fields).error();
    // The index comes from the read-only array. Nothing between here and the write below changes
    // the order, so it names the same role in the mutable array.
    auto index = check_role_hierarchy(document, actor, str_field(command, "roleId"));
    if (!index) return std::move(index).error();
    const Json& current = array_field(document, "roles")[*index];
    // The role's current permissions are passed as the base the new list is checked against.
    if (auto granted = check_granted_permissions(document, actor, fields->permissions,
                                                 array_field(current, "permissions"));
        !granted)
        return std::move(granted).error();
    Json permissions = Json::array_t(fields->permissions.begin(), fields->permissions.end());

    auto roles = state_array(document, "roles");
    if (!roles) return std::move(roles).error();
    Json& role = (**roles)[*index];
    // @everyone keeps its name whatever is sent; its colour and permissions still change.
    role["name"] = is_everyone(field_or_null(role, "id")) ? std::string("@everyone") : std::move(fields->name);
    role["color"] = std::move(fields->color);
    role["permissions"] = std::move(permissions);
    return success();
}

Status delete_role(Json& document, std::string_view actor, const Json& command) {
    const std::string role_id(str_field(command, "roleId"));
    // The hierarchy check runs before the @everyone test, so its failure is the one reported for
    // @everyone when both apply.
    auto index = check_role_hierarchy(document, actor, role_id);
    if (!index) return std::move(index).error();
    if (role_id == EVERYONE_ROLE_ID) return Failure("@everyone cannot be deleted");
    auto roles = state_array(document, "roles");
    if (!roles) return std::move(roles).error();

    remove_by_id(**roles, role_id);
    // A record without the list receives it as null: clients have always seen that shape after a delete,
    // and every reader takes a value that is not a list as an empty one.
    if (Json* members = mutable_array(document, "members")) {
        for (Json& member : *members) {
            if (!member.is_object()) continue;
            Json& ids = member["roleIds"];
            if (!ids.is_array()) continue;
            // Only text entries equal to the deleted id go; other entries stay in place.
            std::erase_if(ids.get_ref<Json::array_t&>(), [&](const Json& id) { return is_string_equal(id, role_id); });
        }
    }
    if (Json* rooms = mutable_array(document, "rooms")) {
        for (Json& room : *rooms) {
            if (!room.is_object()) continue;
            // As with members, a room object without the key now holds it as null.
            Json& overwrites = room["overwrites"];
            if (!overwrites.is_array()) continue;
            std::erase_if(overwrites.get_ref<Json::array_t&>(), [&](const Json& entry) {
                // Only overwrites of type "role" are removed; a member overwrite whose target has
                // the same text stays.
                return str_field(entry, "type") == "role" && str_field(entry, "targetId") == role_id;
            });
        }
    }
    return success();
}

Status reorder_roles(Json& document, std::string_view actor, const Json& command) {
    std::vector<const Json*> ordered;
    for (const Json& role : array_field(document, "roles"))
        if (!is_everyone(field_or_null(role, "id"))) ordered.push_back(&role);
    // `current` keeps this sorted order, and the request must match it from the front for
    // non-owners. Positions are then given as n - k.
    sort_by_position(ordered);
    std::vector<const Json*> current;  // the ids of `ordered`, null for a role without one
    current.reserve(ordered.size());
    for (const Json* role : ordered) current.push_back(&field_or_null(*role, "id"));
    const std::size_t n = current.size();

    const std::span<const Json> requested = as_list(field_or_null(command, "roleIds"));
    // With equal sizes, every sent id known and none repeated, the request is exactly a reordering
    // of the current roles.
    if (requested.size() != n) return Failure(kRoleListChanged);
    for (std::size_t k = 0; k < n; ++k) {
        const bool known = std::any_of(current.begin(), current.end(),
                                       [&](const Json* id) { return json_equal(*id, requested[k]); });
        if (!known) return Failure(kRoleListChanged);
        for (std::size_t j = 0; j < k; ++j)
            if (json_equal(requested[j], requested[k])) return Failure(kRoleListChanged);
    }

    const std::string_view owner = str_field(document, "ownerId");
    // An empty `ownerId` never counts as the owner, so every actor then goes through the hierarchy
    // rule.
    if (owner.empty() || owner != actor) {
        // With no roles besides @everyone, a non-owner is refused rather than allowed an empty
        // reorder.
        if (requested.empty()) return Failure("Role hierarchy prevents reordering");
        std::span<const Json> held;
        for (const Json& member : array_field(document, "members")) {
            // The first member record with the actor's id supplies the held roles; no record
            // leaves the list empty and the reorder is refused.
            if (str_field(member, "id") == actor) {
                held = array_field(member, "roleIds");
                break;
            }
        }
        std::size_t highest = 0;
        while (highest < n && !contains_value(held, *current[highest])) ++highest;
        if (highest == n) return Failure("Role hierarchy prevents reordering");
        // Example: current [A,B,C,D] with the actor holding only B gives highest 1. The request
        // must start A,B, while C and D may swap.
        for (std::size_t k = 0; k <= highest; ++k)
            if (!json_equal(requested[k], *current[k]))
                return Failure("You can only reorder roles below your highest role");
    }

    auto roles = state_array(document, "roles");
    if (!roles) return std::move(roles).error();
    for (std::size_t k = 0; k < n; ++k) {
        for (Json& role : **roles) {
            if (!json_equal(field_or_null(role, "id"), requested[k])) continue;
            // Example with n = 3: the first id sent gets 3, the last gets 1. Only the first role
            // matching each id is changed, and a non-object match stops the search unchanged.
            if (role.is_object()) role["position"] = static_cast<std::uint64_t>(n - k);
            break;
        }
    }
    return success();
}

Status set_roles(Json& document, std::string_view actor, const Json& command) {
    const Json& requested_value = field_or_null(command, "roleIds");
    // This test comes before anything else; a repeated id is not refused anywhere below.
    if (!requested_value.is_array() || requested_value.size() > kMaxAssignedRoles)
        return Failure("Invalid role assignment");
    const std::span<const Json> requested = as_list(requested_value);

    const Json& user_id = field_or_null(command, "userId");
    std::size_t target = 0;
    const auto members = array_field(document, "members");
    // Only a member record (an object) can take a role list.
    while (target < members.size() &&
           !(members[target].is_object() && json_equal(field_or_null(members[target], "id"), user_id)))
        ++target;
    if (target == members.size()) return Failure("Member not found");
    const std::span<const Json> current = array_field(members[target], "roleIds");

    for (const Json& id : requested) {
        // Every requested id must be an existing role other than @everyone, even one the member
        // already holds.
        if (is_everyone(id) || role_with_id(document, id) == nullptr) return Failure("Invalid role assignment");
    }
    // Removed roles first, in their current order, then added roles in the order sent.
    for (const Json& id : current) {
        if (contains_value(requested, id)) continue;
        if (auto allowed = check_role_hierarchy(document, actor, text_of(id));
            !allowed)
            return std::move(allowed).error();
    }
    for (const Json& id : requested) {
        if (contains_value(current, id)) continue;
        if (auto allowed = check_role_hierarchy(document, actor, text_of(id));
            !allowed)
            return std::move(allowed).error();
    }
    for (const Json& id : requested) {
        if (contains_value(current, id)) continue;
        const Json* role = role_with_id(document, id);
        // `role` is not null here: the loop above refused any requested id without a role.
        if (auto granted = check_granted_permissions(document, actor, array_field(*role, "permissions"), {});
            !granted)
            return std::move(granted).error();
    }

    auto stored_members = state_array(document, "members");
    if (!stored_members) return std::move(stored_members).error();
    (**stored_members)[target]["roleIds"] = requested_value;
    return success();
}

// --- room permissions ---

bool lists_name(const Json* entry, std::string_view list, std::string_view name) {
    // A missing entry lists nothing, so an added or removed target compares against empty lists.
    if (entry == nullptr) return false;
    for (const Json& listed : array_field(*entry, list))
        if (is_string_equal(listed, name)) return true;
    return false;
}

bool valid_override_list(const Json& entry, std::string_view key) {
    // An absent key reads as null and fails, so every entry needs both `allow` and `deny` as
    // arrays.
    const Json& list = field_or_null(entry, key);
    if (!list.is_array() || list.size() > kMaxPermissionEntries) return false;
    return std::all_of(list.begin(), list.end(), [](const Json& name) {
        return name.is_string() && is_override_permission_name(name.get_ref<const std::string&>());
    });
}

// The first entry of `list` for the same type and target as `entry`, both compared as JSON values.
const Json* same_target(std::span<const Json> list, const Json& entry) {
    const Json& type = field_or_null(entry, "type");
    const Json& target = field_or_null(entry, "targetId");
    for (const Json& other : list)
        if (json_equal(field_or_null(other, "type"), type) && json_equal(field_or_null(other, "targetId"), target))
            return &other;
    return nullptr;
}

// Text ids are looked up in a hash set built on the first text query; other ids are scanned with
// json_equal each time. The set holds views into the records, which stay unchanged until the write
// at the end.
class TargetIndex {
public:
    explicit TargetIndex(std::span<const Json> records) : records_(records) {}

    bool contains(const Json& id) {
        if (!id.is_string()) return contains_value_id(id);
        if (!built_) {
            for (const Json& record : records_)
                if (const Json* rid = find_field(record, "id"); rid && rid->is_string())
                    ids_.insert(rid->get_ref<const std::string&>());
            built_ = true;
        }
        return ids_.count(id.get_ref<const std::string&>()) != 0;
    }

private:
    bool contains_value_id(const Json& id) const {
        return std::any_of(records_.begin(), records_.end(),
                           [&](const Json& record) { return json_equal(field_or_null(record, "id"), id); });
    }

    std::span<const Json> records_;
    bool built_ = false;
    std::unordered_set<std::string_view> ids_;
};

Status set_room_permissions(Json& document, std::string_view actor, const Json& command) {
    const std::string room_id(str_field(command, "roomId"));
    const Json& sent = field_or_null(command, "overwrites");
    if (!sent.is_array() || sent.size() > kMaxOverwrites) return Failure("Invalid channel overrides");
    const std::span<const Json> next = as_list(sent);

    // The gate found the room by its id text; the command names it by its id value. Both must be the same
    // room object (they differ only for ids that are not texts), or the command names no usable room.
    const auto rooms = array_field(document, "rooms");
    const Json& room_id_value = field_or_null(command, "roomId");
    const auto by_text = std::find_if(rooms.begin(), rooms.end(),
                                      [&](const Json& r) { return str_field(r, "id") == room_id; });
    const auto by_value = std::find_if(rooms.begin(), rooms.end(),
                                       [&](const Json& r) { return json_equal(field_or_null(r, "id"), room_id_value); });
    // A room that is not an object is refused as well, with the same message.
    if (by_value == rooms.end() || by_value != by_text || !by_value->is_object())
        return Failure("Manage roles permission required");
    const auto index = static_cast<std::size_t>(by_value - rooms.begin());
    const Json& room = rooms[index];
    const Json& stored = field_or_null(room, "overwrites");
    const std::span<const Json> current = as_list(stored);

    if (has_key(command, "expectedOverwrites")) {
        const Json& expected = field_or_null(command, "expectedOverwrites");
        // When the room has no overwrites array, only an empty expected array matches. Example:
        // expected [] passes, expected null fails.
        const bool same = stored.is_array() ? json_equal(expected, stored) : (expected.is_array() && expected.empty());
        if (!same) return Failure("Channel permissions changed. Reload before saving.");
    }

    TargetIndex roles(array_field(document, "roles"));
    TargetIndex members(array_field(document, "members"));
    // Keys are the type text and the target read as text; they view the sent command, which
    // outlives the set.
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (const Json& entry : next) {
        const Json& type = field_or_null(entry, "type");
        const bool is_role = is_string_equal(type, "role");
        if (!entry.is_object() || (!is_role && !is_string_equal(type, "member")))
            return Failure("Invalid channel override target");
        // `type` is a text here: the test above let only "role" or "member" through.
        if (!seen.emplace(type.get_ref<const std::string&>(), str_field(entry, "targetId")).second)
            return Failure("Invalid channel override target");
        const Json& target = field_or_null(entry, "targetId");
        // Role targets must name an existing role, @everyone included; member targets must name an
        // existing member.
        if (!(is_role ? roles.contains(target) : members.contains(target))) return Failure("Unknown override target");
        if (!valid_override_list(entry, "allow") || !valid_override_list(entry, "deny"))
            return Failure("Invalid override permissions");
        const auto allow = array_field(entry, "allow");
        // The same name in both `allow` and `deny` of one entry is refused.
        for (const Json& denied : array_field(entry, "deny"))
            if (contains_value(allow, denied)) return Failure("Conflicting override permissions");
    }

    // Every name that an entry gains, loses or moves needs that permission in this room. The answer for a
    // name does not change during the command, so each is asked at most once.
    std::array<std::optional<bool>, PERMISSION_NAMES.size()> holds{};
    auto check_changes = [&](const Json& entry) -> Status {
        // Entries are paired across the old and new lists by type and target. A name whose
        // presence in a list differs between the two needs the actor to hold it. Example: moving
        // "sendMessages" from allow to deny differs in both lists and needs it.
        const Json* old_entry = same_target(current, entry);
        const Json* new_entry = same_target(next, entry);
        for (std::size_t i = 0; i < PERMISSION_NAMES.size(); ++i) {
            // Only names in PERMISSION_NAMES are compared; any other text in a stored list is
            // ignored here.
            for (std::string_view list : {std::string_view("allow"), std::string_view("deny")}) {
                if (lists_name(old_entry, list, PERMISSION_NAMES[i]) == lists_name(new_entry, list, PERMISSION_NAMES[i]))
                    continue;
                if (!holds[i]) holds[i] = has_permission(document, actor, PERMISSION_NAMES[i], room_id);
                if (!*holds[i]) return Failure("You can only change permissions you have");
            }
        }
        return success();
    };
    // The old list is walked to catch removed targets and the new one to catch added targets.
    // Targets in both are checked twice, but `holds` keeps the second pass from asking again.
    for (const Json& entry : current)
        if (auto changed = check_changes(entry); !changed) return changed;
    for (const Json& entry : next)
        if (auto changed = check_changes(entry); !changed) return changed;

    auto stored_rooms = state_array(document, "rooms");
    if (!stored_rooms) return std::move(stored_rooms).error();
    (**stored_rooms)[index]["overwrites"] = sent;
    return success();
}

}  // namespace

Status apply_role_command(Json& document, std::string_view actor, CommandType type, const Json& command,
                          const DispatchEnv& env) {
    std::optional<std::string_view> room;
    if (type == CommandType::setRoomPermissions) room = str_field(command, "roomId");
    // Only setRoomPermissions asks for manageRoles in its room; every other command asks without a
    // room. This gate runs before any command-specific check.
    if (!has_permission(document, actor, "manageRoles", room)) return Failure("Manage roles permission required");
    switch (type) {
        case CommandType::setRoles:
            return set_roles(document, actor, command);
        case CommandType::createRole:
            return create_role(document, actor, command, env);
        case CommandType::updateRole:
            return update_role(document, actor, command);
        case CommandType::deleteRole:
            return delete_role(document, actor, command);
        case CommandType::reorderRoles:
            return reorder_roles(document, actor, command);
        case CommandType::setRoomPermissions:
            return set_room_permissions(document, actor, command);
        default:
            return Failure("Unknown role command");
    }
}

}  // namespace bm
