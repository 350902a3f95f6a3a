#include "domain/normalize.hpp"

#include <cstdint>
#include <string>

#include "domain/document.hpp"

namespace bm {

namespace {

bool absent_or_null(const Json& entry, std::string_view key) {
    const Json* value = find_field(entry, key);
    return value == nullptr || value->is_null();
}

}  // namespace

Status normalize_document_shape(Json& document) {
    for (std::string_view key : STATE_COLLECTIONS) {
        const Json* collection = find_field(document, key);
        if (collection == nullptr || !collection->is_array())
            return Failure("Invalid state collection: " + std::string(key));
    }

    Json& roles = document["roles"];
    bool has_everyone = false;
    for (std::size_t i = 0; i < roles.size(); ++i) {
        Json& role = roles[i];
        // A null entry becomes an object with the two filled-in keys; other kinds are not roles the system
        // ever wrote and stay as they are.
        if (role.is_null()) role = Json::object();
        if (!role.is_object()) continue;
        if (absent_or_null(role, "position")) role["position"] = static_cast<std::uint64_t>(i + 1);
        if (absent_or_null(role, "color")) role["color"] = DEFAULT_ROLE_COLOR;
        if (str_field(role, "id") == EVERYONE_ROLE_ID) has_everyone = true;
    }
    if (!has_everyone) roles.push_back(everyone_role());
    return success();
}

}  // namespace bm
