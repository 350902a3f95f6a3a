#pragma once
// What each member may see of one document: the access gate and "viewChannel" for every room, worked out once per
// member for a whole broadcast or a batch's fan-out and then looked up per connection. Members alike in what
// permissions read share one list of rooms (RoomVisibility).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/access.hpp"
#include "common/json.hpp"
#include "roles/visibility.hpp"

namespace bm {

struct MemberView {
    bool access = false;     // passes the server-password gate (has_community_access)
    bool invisible = false;  // the member's record keeps the "invisible" availability
    // "viewChannel" for each element of the document's "rooms", as has_permission answers; empty without access.
    const std::vector<bool>* rooms = nullptr;
    bool sees(std::size_t room) const { return access && room < rooms->size() && (*rooms)[room]; }
};

// Orders lists of rooms by their flags: a map keyed by a view's rooms has one entry per distinct list, without
// copying the lists.
struct RoomsLess {
    bool operator()(const std::vector<bool>* a, const std::vector<bool>* b) const { return *a < *b; }
};

// Lives only while the document it reads stays unchanged (one hold of the state lock): a permission change is
// never answered from an older view.
class MemberViews {
public:
    explicit MemberViews(const Json& document);
    MemberViews(const MemberViews&) = delete;
    MemberViews& operator=(const MemberViews&) = delete;

    const MemberView& of(std::string_view member_id);
    // The place in the document's "rooms" of the first room with the id, the one permissions read.
    std::optional<std::size_t> room_index(std::string_view room_id) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    const Json& document_;
    RoomVisibility rooms_;
    AccessGate gate_;
    std::vector<bool> no_rooms_;
    std::unordered_map<std::string, MemberView, Hash, std::equal_to<>> views_;
};

}  // namespace bm
