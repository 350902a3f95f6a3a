#include "domain/document.hpp"

#include <cstdint>

namespace bm {

namespace {

Json copied_or_null(const Json& config, std::string_view key) {
    const Json* value = find_field(config, key);
    return value == nullptr ? Json(nullptr) : *value;
}

}  // namespace

Json initial_document(const Json& config) {
    Json document = Json::object();
    document["id"] = copied_or_null(config, "id");
    document["name"] = copied_or_null(config, "name");
    document["ownerId"] = nullptr;
    document["setupHash"] = copied_or_null(config, "setupHash");
    for (std::string_view key : STATE_COLLECTIONS) document[std::string(key)] = Json::array();
    return document;
}

Json everyone_role() {
    Json permissions = Json::array();
    for (std::string_view name : EVERYONE_DEFAULT_PERMISSIONS) permissions.push_back(name);
    Json role = Json::object();
    role["id"] = EVERYONE_ROLE_ID;
    role["name"] = EVERYONE_ROLE_NAME;
    role["permissions"] = std::move(permissions);
    role["position"] = std::uint64_t{0};
    role["color"] = DEFAULT_ROLE_COLOR;
    return role;
}

}  // namespace bm
