#pragma once
// The permission engine: whether a member holds a permission, community-wide or inside one room.
// A pure function of the document it is given; nothing is cached between queries.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace bm {

// Does `user_id` hold `permission`? Without `room_id` the question is community-wide; with it, the room's
// overwrites apply and every permission but "viewChannel" also needs "viewChannel" there. A room that does
// not exist answers false for everybody. The owner holds everything in every existing room; an unclaimed
// community (no owner text) has no owner, and the empty id is nobody. Never fails; reads only.
bool has_permission(const Json& document, std::string_view user_id, std::string_view permission,
                    std::optional<std::string_view> room_id = std::nullopt);

// The overwrites of one room that take part in one pass of `has_permission`, in array order:
// pass 0 the @everyone role overwrites, pass 1 the overwrites of the member's other roles (`role_ids`
// compared as JSON values), pass 2 the member's own overwrites. Pointers into `overwrites`.
std::vector<const Json*> matching_overwrites(std::span<const Json> overwrites, int pass,
                                             std::span<const Json> role_ids, std::string_view user_id);

}  // namespace bm
