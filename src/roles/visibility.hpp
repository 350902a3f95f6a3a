#pragma once
// Which rooms viewers may see, computed once per kind of viewer rather than once per viewer: a broadcast asks it
// for every connection.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace bm {

// True when a member record has the "invisible" availability.
bool is_invisible(const Json& member);

// Which rooms viewers may see ("viewChannel"), for many viewers of one document that does not change meanwhile.
// A viewer's id matters only through the owner check, its first member record's role ids and overwrites naming
// it, so viewers alike in those are answered once.
class RoomVisibility {
public:
    explicit RoomVisibility(const Json& document);  // the document must outlive this and stay unchanged
    // One flag per element of the document's "rooms", as `has_permission` answers for the viewer.
    const std::vector<bool>& visible_rooms(std::string_view viewer_id);
    bool may_view(std::string_view viewer_id, std::string_view room_id);
    // True when a member record with this id has the "invisible" availability.
    bool invisible_member(std::string_view viewer_id) const;

private:
    const Json& document_;
    std::optional<std::string_view> owner_id_;
    std::map<std::string_view, const Json*, std::less<>> records_;
    std::set<std::string_view, std::less<>> invisible_;
    std::set<std::string_view, std::less<>> overwrite_targets_;
    std::map<std::string, std::vector<bool>, std::less<>> rooms_by_profile_;
    std::string profile_;
};

}  // namespace bm
