/*
 * Ranks roles and actors and decides whether an actor may manage a role. role_rank and
 * role_sort_key read the same position field but fall back differently. top_role_position takes
 * the highest rank among an actor's held roles, and check_role_hierarchy requires it to exceed the
 * target role's rank. sort_by_position orders role pointers from the highest sort key down.
 */
#include "roles/role_order.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "roles/role_rules.hpp"

namespace bm {
namespace {

std::optional<std::uint64_t> non_negative_position(const Json& role) {
    return non_negative_integer(field_or_null(role, "position"));
}

bool holds(std::span<const Json> held, const Json& role_id) {
    return std::any_of(held.begin(), held.end(), [&](const Json& id) { return json_equal(id, role_id); });
}

}  // namespace

bool is_owner(const Json& document, std::string_view actor) {
    const std::string_view owner = str_field(document, "ownerId");
    // An empty ownerId never matches, so an unclaimed community has no owner even for an empty
    // actor.
    return !owner.empty() && owner == actor;
}

std::uint64_t role_rank(const Json& role, std::size_t index) {
    // A role at index 2 without a usable position ranks 3; the +1 lifts even index 0 to rank 1,
    // above the 0 of an actor holding nothing.
    return non_negative_position(role).value_or(static_cast<std::uint64_t>(index) + 1);
}

// Unlike role_rank, positionless roles fall back to 0 here, so they sort after every positioned
// role.
std::uint64_t role_sort_key(const Json& role) { return non_negative_position(role).value_or(0); }

std::uint64_t top_role_position(const Json& document, std::string_view actor) {
    if (is_owner(document, actor)) return std::numeric_limits<std::uint64_t>::max();
    std::span<const Json> held;
    for (const Json& member : array_field(document, "members")) {
        if (str_field(member, "id") == actor) {
            held = array_field(member, "roleIds");
            break;
        }
    }
    // Only the first member record with this id is read; an unknown actor or an empty roleIds list
    // ranks 0.
    if (held.empty()) return 0;
    std::uint64_t top = 0;
    const auto roles = array_field(document, "roles");
    for (std::size_t index = 0; index < roles.size(); ++index) {
        const Json& id = field_or_null(roles[index], "id");
        if (id.is_string() && id.get_ref<const std::string&>() == EVERYONE_ROLE_ID) continue;
        if (holds(held, id)) top = std::max(top, role_rank(roles[index], index));
    }
    return top;
}

Result<std::size_t> check_role_hierarchy(const Json& document, std::string_view actor, std::string_view role_id) {
    const auto roles = array_field(document, "roles");
    const auto found = std::find_if(roles.begin(), roles.end(),
                                    [&](const Json& role) { return role.is_object() && str_field(role, "id") == role_id; });
    // An unknown role is reported before the owner check, so even the owner gets this failure.
    if (found == roles.end()) return Failure("Unknown role");
    const auto index = static_cast<std::size_t>(found - roles.begin());
    if (is_owner(document, actor)) return index;
    // Strictly greater: an actor whose top rank is 5 may manage a rank-3 role but not another role
    // of rank 5.
    if (top_role_position(document, actor) > role_rank(*found, index)) return index;
    return Failure("You can only manage roles below your highest role");
}

void sort_by_position(std::vector<const Json*>& roles) {
    // Comparing with > sorts descending, and stable_sort keeps equal keys in their input order.
    std::stable_sort(roles.begin(), roles.end(),
                     [](const Json* a, const Json* b) { return role_sort_key(*a) > role_sort_key(*b); });
}

}  // namespace bm
