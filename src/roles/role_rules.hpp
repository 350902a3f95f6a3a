#pragma once
// Rules shared by the role commands: the permission names a role or overwrite may list, and the rule that
// nobody hands out a permission they do not hold themselves.
#include <array>
#include <span>
#include <string_view>

#include "common/failure.hpp"
#include "common/json.hpp"

namespace bm {

// The built-in @everyone role is recognised by this id alone, whatever its name; every member holds it.
inline constexpr std::string_view EVERYONE_ROLE_ID = "00000000-0000-4000-8000-000000000000";

// Every permission a role may carry, in the order the overwrite checks walk them.
inline constexpr std::array<std::string_view, 8> PERMISSION_NAMES = {
    "viewChannel", "sendMessages", "connect", "manageRooms",
    "manageRoles", "deleteMessages", "pinMessages", "administrator",
};

// The most names one role permission list, or one overwrite's allow or deny list, may hold.
inline constexpr std::size_t kMaxPermissionEntries = 8;

// Whether the actor owns the community. An empty id is nobody: an unclaimed community (no owner text) has no
// owner, whoever asks.
bool is_owner(const Json& document, std::string_view actor);

bool is_permission_name(std::string_view name);
// Overwrites may list every name but "administrator".
bool is_override_permission_name(std::string_view name);

// A role permission list may hold at most eight known names (repeats allowed); every name that is not in
// `old_list` must be held by the actor community-wide. Fails with "Invalid permissions" or
// "You can only grant permissions you have".
Status check_granted_permissions(const Json& document, std::string_view actor, std::span<const Json> new_list,
                                 std::span<const Json> old_list);

}  // namespace bm
