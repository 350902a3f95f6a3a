#include "roles/role_rules.hpp"

#include <algorithm>

#include "roles/permissions.hpp"

namespace bm {

bool is_permission_name(std::string_view name) {
    return std::find(PERMISSION_NAMES.begin(), PERMISSION_NAMES.end(), name) != PERMISSION_NAMES.end();
}

bool is_override_permission_name(std::string_view name) {
    return name != "administrator" && is_permission_name(name);
}

Status check_granted_permissions(const Json& document, std::string_view actor, std::span<const Json> new_list,
                                 std::span<const Json> old_list) {
    if (new_list.size() > kMaxPermissionEntries) return Failure("Invalid permissions");
    // Every entry is checked for its form before any grant is looked at, so a bad list always reads as
    // "Invalid permissions" whatever the actor holds.
    for (const Json& entry : new_list) {
        if (!entry.is_string() || !is_permission_name(entry.get_ref<const std::string&>()))
            return Failure("Invalid permissions");
    }
    for (const Json& entry : new_list) {
        const bool already_held_by_role = std::any_of(
            old_list.begin(), old_list.end(), [&](const Json& old_entry) { return json_equal(old_entry, entry); });
        if (already_held_by_role) continue;
        if (!has_permission(document, actor, entry.get_ref<const std::string&>()))
            return Failure("You can only grant permissions you have");
    }
    return success();
}

}  // namespace bm
