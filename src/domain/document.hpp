#pragma once
// The community document: the one JSON object that holds a whole community, and the values every writer
// of it shares.
#include <array>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "roles/role_rules.hpp"  // EVERYONE_ROLE_ID, PERMISSION_NAMES

namespace bm {

inline constexpr std::string_view EVERYONE_ROLE_NAME = "@everyone";
// The colour of a role that was given none.
inline constexpr std::string_view DEFAULT_ROLE_COLOR = "#99aab5";
// What every member may do until the owner says otherwise.
inline constexpr std::array<std::string_view, 3> EVERYONE_DEFAULT_PERMISSIONS = {"viewChannel", "sendMessages",
                                                                                 "connect"};

// The collections every writer relies on being arrays, in the order start-up checks them.
inline constexpr std::array<std::string_view, 5> STATE_COLLECTIONS = {"rooms", "members", "roles", "events", "audit"};

// The first document of a new community, from the configuration: its id, name and setup hash (each null
// when the configuration lacks it), no owner, and empty collections. It holds no role yet: start-up
// normalisation adds @everyone.
Json initial_document(const Json& config);

// The built-in @everyone role as normalisation adds it.
Json everyone_role();

// Whether the document's member list holds a member whose id is exactly this text.
bool is_member(const Json& document, std::string_view member_id);

// The access record's revision: a non-negative integer, anything else 0.
std::uint64_t access_revision(const Json& document);

// The refusal of an expression whose kind and name are taken, or of a full library.
inline constexpr std::string_view EXPRESSION_LIBRARY_FULL = "Expression already exists or library is full";

}  // namespace bm
