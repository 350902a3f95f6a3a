/*
 * Builds and reads the community document: a fresh document from configuration, the built-in
 * @everyone role, and two lookups that answer false or 0 instead of failing when the document is
 * not in the expected shape.
 */
#include "domain/document.hpp"

#include <cstdint>

namespace bm {

bool is_member(const Json& document, std::string_view member_id) {
    // Ids are compared exactly, and a member without a text id is skipped rather than refused.
    for (const Json& member : array_field(document, "members")) {
        const Json* id = find_field(member, "id");
        if (id && id->is_string() && id->get_ref<const std::string&>() == member_id) return true;
    }
    return false;
}

std::uint64_t access_revision(const Json& document) {
    const Json* access = find_field(document, "access");
    const Json* revision = access ? find_field(*access, "revision") : nullptr;
    // A document with no access record, or a record with no revision, reads as revision 0, the
    // same as a revision that non_negative_integer rejects.
    if (!revision) return 0;
    return non_negative_integer(*revision).value_or(0);
}

Json initial_document(const Json& config) {
    Json document = Json::object();
    document["id"] = field_or_null(config, "id");
    document["name"] = field_or_null(config, "name");
    document["ownerId"] = nullptr;
    document["setupHash"] = field_or_null(config, "setupHash");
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
