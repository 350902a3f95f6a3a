#pragma once
// The role hierarchy: roles rank by `position` (higher is more senior, @everyone sits at 0), the owner ranks
// above every role, and a member manages only roles strictly below its own highest one.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/json.hpp"

namespace bm {

// The rank of the role at `index` of the role list: its position when that is a non-negative integer,
// otherwise index + 1.
std::uint64_t role_rank(const Json& role, std::size_t index);

// The key `sort_by_position` orders by: the position when that is a non-negative integer, otherwise 0.
std::uint64_t role_sort_key(const Json& role);

// The actor's highest rank: the largest value for the owner, 0 for somebody who holds no counted role.
// Holding @everyone explicitly never raises a rank.
std::uint64_t top_role_position(const Json& document, std::string_view actor);

// The index of the role `role_id` in `roles` when the actor may manage it; otherwise "Unknown role" or
// "You can only manage roles below your highest role".
Result<std::size_t> check_role_hierarchy(const Json& document, std::string_view actor, std::string_view role_id);

// Highest sort key first; equal keys keep their order.
void sort_by_position(std::vector<const Json*>& roles);

}  // namespace bm
