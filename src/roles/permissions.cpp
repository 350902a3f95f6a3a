/*
 * Decides whether a user holds a named permission by reading the community document, never
 * changing it. A requested room is located first, then the owner is granted everything. For anyone
 * else, the names from the member's roles and the @everyone role are gathered into a NameSet.
 * Administrator short-circuits to true. Otherwise, inside a room, three passes of overwrites
 * chosen by matching_overwrites remove and add names before the final lookup.
 */
#include "roles/permissions.hpp"

#include <algorithm>

#include "roles/role_rules.hpp"

namespace bm {
namespace {

// A null or non-array value yields an empty span, so a missing roleIds or overwrites list behaves
// like an empty one; the span views the array's own storage.
std::span<const Json> as_array(const Json* value) {
    if (value == nullptr || !value->is_array()) return {};
    const auto& array = value->get_ref<const Json::array_t&>();
    return {array.data(), array.size()};
}

bool is_everyone_id(const Json& id) {
    return id.is_string() && id.get_ref<const std::string&>() == EVERYONE_ROLE_ID;
}

// Compares with json_equal rather than as text, matching how pass 1 of matching_overwrites tests
// role targets.
bool holds_role_id(std::span<const Json> role_ids, const Json& id) {
    return std::any_of(role_ids.begin(), role_ids.end(), [&](const Json& r) { return json_equal(r, id); });
}

// One query's set of distinct names. Names are views into the document, which outlives the query.
class NameSet {
public:
    // Linear search; because add refuses duplicates, remove's erase drops the single copy and one
    // deny fully revokes a name.
    bool contains(std::string_view name) const {
        return std::find(names_.begin(), names_.end(), name) != names_.end();
    }
    void add(std::string_view name) {
        if (!contains(name)) names_.push_back(name);
    }
    void remove(std::string_view name) { std::erase(names_, name); }

private:
    // Holds string literals added directly or views into the document.
    std::vector<std::string_view> names_;
};

// Calls `fn` for each string element of a list of names; anything that is not a string is skipped.
template <typename Fn>
void each_name(const Json& list, Fn&& fn) {
    if (!list.is_array()) return;
    for (const Json& name : list) {
        if (name.is_string()) fn(std::string_view(name.get_ref<const std::string&>()));
    }
}

}  // namespace

// A pass outside 0 to 2 yields an empty vector. An overwrite targeting the @everyone id lands only
// in pass 0, even when the member lists that id in roleIds.
std::vector<const Json*> matching_overwrites(std::span<const Json> overwrites, int pass,
                                             std::span<const Json> role_ids, std::string_view user_id) {
    std::vector<const Json*> out;
    for (const Json& overwrite : overwrites) {
        if (!overwrite.is_object()) continue;
        const std::string_view type = str_field(overwrite, "type");
        const Json& target = field_or_null(overwrite, "targetId");
        bool belongs = false;
        switch (pass) {
            case 0:
                belongs = type == "role" && is_everyone_id(target);
                break;
            case 1:
                belongs = type == "role" && !is_everyone_id(target) && holds_role_id(role_ids, target);
                break;
            case 2:
                // Member targets compare as text against the user id, unlike role targets in pass
                // 1.
                belongs = type == "member" && str_field(overwrite, "targetId") == user_id;
                break;
            default:
                break;
        }
        if (belongs) out.push_back(&overwrite);
    }
    return out;
}

bool has_permission(const Json& document, std::string_view user_id, std::string_view permission,
                    std::optional<std::string_view> room_id) {
    // Room first: a room that does not exist refuses everybody, the owner included.
    const Json* room = nullptr;
    if (room_id) {
        for (const Json& candidate : array_field(document, "rooms")) {
            if (str_field(candidate, "id") == *room_id) {
                room = &candidate;
                break;
            }
        }
        if (room == nullptr) return false;
    }

    // The empty id is nobody: it must neither pass as the owner of an unclaimed community nor match a
    // member record whose id is missing.
    if (user_id.empty()) return false;

    // The owner returns before the member lookup, so it needs no member record and no overwrite or
    // viewChannel rule can restrict it.
    if (str_field(document, "ownerId") == user_id) return true;

    const Json* member = nullptr;
    for (const Json& candidate : array_field(document, "members")) {
        if (str_field(candidate, "id") == user_id) {
            member = &candidate;
            break;
        }
    }
    if (member == nullptr) return false;
    const std::span<const Json> role_ids = as_array(find_field(*member, "roleIds"));

    const std::span<const Json> roles = array_field(document, "roles");
    NameSet set;
    // When the document defines an @everyone role, its permissions list replaces these three
    // defaults, even if that list is empty.
    const bool has_everyone_role = std::any_of(roles.begin(), roles.end(), [](const Json& role) {
        return role.is_object() && is_everyone_id(field_or_null(role, "id"));
    });
    if (!has_everyone_role) {
        set.add("viewChannel");
        set.add("sendMessages");
        set.add("connect");
    }

    for (const Json& role : roles) {
        const Json& id = field_or_null(role, "id");
        // The @everyone role counts for every member whether or not its id appears in roleIds.
        if (is_everyone_id(id) || holds_role_id(role_ids, id)) {
            each_name(field_or_null(role, "permissions"), [&](std::string_view name) { set.add(name); });
        }
    }

    // Administrator is checked before overwrites, so no room deny can remove it, and the allow
    // loop below refuses to grant it.
    if (set.contains("administrator")) return true;

    if (room != nullptr) {
        const std::span<const Json> overwrites = as_array(find_field(*room, "overwrites"));
        // Later passes override earlier ones. If @everyone denies sendMessages, a role allow
        // restores it, and a member deny removes it again.
        for (int pass = 0; pass < 3; ++pass) {
            const std::vector<const Json*> matching = matching_overwrites(overwrites, pass, role_ids, user_id);
            // Within a pass every deny goes before any allow, so an allow wins whatever the array order.
            for (const Json* overwrite : matching) {
                each_name(field_or_null(*overwrite, "deny"), [&](std::string_view name) { set.remove(name); });
            }
            for (const Json* overwrite : matching) {
                each_name(field_or_null(*overwrite, "allow"), [&](std::string_view name) {
                    if (name != "administrator") set.add(name);
                });
            }
        }
    }

    if (!set.contains(permission)) return false;
    // A community-wide query skips the viewChannel requirement.
    if (room == nullptr) return true;
    // A member holding sendMessages whose viewChannel was denied in this room gets false for
    // sendMessages there.
    return permission == "viewChannel" || set.contains("viewChannel");
}

}  // namespace bm
