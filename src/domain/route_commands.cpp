// The rules of the commands that server routes build after checking a request: a member's record at admission
// and re-authentication, leaving, the server-password record, branding and expressions, and upload records.
#include <limits>
#include <string>

#include "domain/dispatch.hpp"
#include "domain/document.hpp"

namespace bm {

namespace {

// Upper bound on entries in access.approved. approve_access still lets a member who is already
// listed re-approve when the list is full.
constexpr std::size_t kMaxApprovals = 10000;
// Upper bound on entries in the expressions list. Icon and banner images are stored under branding
// and do not count toward it.
constexpr std::size_t kMaxExpressions = 150;

const char* const kInvalidAccessState = "Invalid access state";
const char* const kNoUploadRecord = "File unavailable";

// Yields null when `object` is not an object or has no such key. Because it uses find, a lookup
// never adds a key to the document.
Json* field_of(Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Yields the members list only when it exists and is an array. On null, admission and refresh
// fail, while leave treats it as nobody to remove.
Json* members_of(Json& document) {
    Json* members = field_of(document, "members");
    return members != nullptr && members->is_array() ? members : nullptr;
}

// The profile as the member's new record, keeping the roles the old record held (null when it had none).
void replace_record(Json& record, const Json& profile) {
    // The roles are copied out before the assignment replaces the whole record, because the
    // assignment drops the old roleIds. A record with no roleIds key ends up with an explicit
    // null.
    Json role_ids = field_or_null(record, "roleIds");
    record = profile;
    record["roleIds"] = std::move(role_ids);
}

// `members`: the document's "members" list, the one key an admission alters.
Status admit_member(Json::array_t& members, const Json& profile) {
    // Records are matched by id with json_equal, so a re-admitted member keeps their roles. A
    // first admission appends the profile with an empty roleIds array.
    const Json id = field_or_null(profile, "id");
    for (Json& record : members) {
        if (json_equal(field_or_null(record, "id"), id)) {
            replace_record(record, profile);
            return success();
        }
    }
    Json record = profile;
    record["roleIds"] = Json::array();
    members.push_back(std::move(record));
    return success();
}

// Finds the record whose id equals the actor. When no record matches, the command still succeeds
// and changes nothing.
Status refresh_member(Json& document, std::string_view member_id, const Json& profile) {
    Json* members = members_of(document);
    if (members == nullptr) return Failure("Invalid members");
    for (Json& record : *members) {
        if (str_field(record, "id") == member_id) {
            replace_record(record, profile);
            break;
        }
    }
    return success();
}

// The member goes with their approval and an ownership offer made to them; one who is no member may still
// leave, which only records the audit entry.
Status leave(Json& document, std::string_view actor) {
    // The owner is refused before anything changes. Otherwise the members list is rebuilt without
    // any record whose id is the actor, and the actor's approval is erased. A transfer naming the
    // actor as its target is also dropped, and parts that are missing or of the wrong type are
    // skipped.
    if (is_owner(document, actor)) return Failure("Transfer ownership before leaving");
    if (Json* members = members_of(document)) {
        Json kept = Json::array();
        for (Json& m : *members)
            if (str_field(m, "id") != actor) kept.push_back(std::move(m));
        *members = std::move(kept);
    }
    if (Json* access = field_of(document, "access")) {
        if (Json* approved = field_of(*access, "approved"); approved && approved->is_object())
            approved->erase(std::string(actor));
    }
    if (const Json* transfer = find_field(document, "transfer"); transfer && transfer->is_object()) {
        const Json* to = find_field(*transfer, "to");
        if (to && to->is_string() && to->get_ref<const std::string&>() == actor) document.erase("transfer");
    }
    return success();
}

// The password job's answer was computed against the password of one revision; a change meanwhile makes it
// worthless.
bool revision_unchanged(const Json& document, std::uint64_t revision) {
    // Callers pass the revision their work was computed against, and access_revision reads the
    // current one.
    return access_revision(document) == revision;
}

Status approve_access(Json& document, std::string_view actor, const AccessApproval& approval) {
    // Example: an approval computed at revision 3 arrives after a password change moved access to
    // revision 4. It is refused, and the client has to try again.
    if (!revision_unchanged(document, approval.revision)) return Failure("Access changed. Try again.");
    Json* access = field_of(document, "access");
    if (access == nullptr || !access->is_object()) return Failure(kInvalidAccessState);
    Json& approved = (*access)["approved"];
    if (!approved.is_object()) return Failure(kInvalidAccessState);
    const std::string member(actor);
    // With 10000 approvals stored, a new member is refused, while a re-approval by a listed member
    // only rewrites true.
    if (approved.size() >= kMaxApprovals && !approved.contains(member)) return Failure("Access list full");
    approved[member] = true;
    return success();
}

// Every earlier approval is revoked with the change.
Status change_password(Json& document, std::string_view actor, const PasswordChange& change) {
    // The revision is checked before ownership, so a stale job reports an access change even when
    // the owner also changed.
    if (!revision_unchanged(document, change.revision)) return Failure("Access changed. Try again.");
    if (!is_owner(document, actor)) return Failure("Owner changed");
    const std::uint64_t revision = access_revision(document);
    // A revision that cannot grow any more would let an old approval come back: refuse instead.
    if (revision == std::numeric_limits<std::uint64_t>::max()) return Failure(kInvalidAccessState);
    // Replacing access wholesale drops any other keys it held. The revision goes up by one, so
    // every approval job computed against the old revision fails revision_unchanged.
    document["access"] = Json{{"approved", Json::object()},
                              {"passwordHash", change.password_hash},
                              {"revision", revision + 1}};
    return success();
}

// Returns true unless the entry has this kind and a string name equal to `name`. An entry without
// a string name is kept.
bool keeps_expression(std::string_view kind, std::string_view name, const Json& entry) {
    const Json* n = find_field(entry, "name");
    return !(str_field(entry, "kind") == kind && n && n->is_string() && n->get_ref<const std::string&>() == name);
}

// icon and banner set a slot under branding, and any other kind is handled as an expression. A
// non-null path adds an expression, and a null path removes every entry with that kind and name.
Status set_image(Json& document, const ImageChange& change, IdSource& ids) {
    if (!document.is_object()) return Failure("Invalid state: document");
    const std::string& kind = change.kind;
    const std::string& name = change.name;
    const Json path = change.path ? Json(*change.path) : Json(nullptr);
    if (kind == "icon" || kind == "banner") {
        Json& branding = document["branding"];
        // A document without branding first gets both slots as null, so the slot not being set
        // still exists afterwards.
        if (branding.is_null()) branding = Json{{"icon", nullptr}, {"banner", nullptr}};
        if (!branding.is_object()) return Failure("Invalid state: branding");
        branding[kind] = path;
        return success();
    }
    Json& list = document["expressions"];
    if (list.is_null()) list = Json::array();
    if (!list.is_array()) return Failure("Invalid state: expressions");
    if (!path.is_null()) {
        // Adding fails with the same message in two cases: the list already holds 150 entries, or
        // an entry with this kind and name exists. So an existing expression is never replaced in
        // place.
        bool taken = list.size() >= kMaxExpressions;
        for (const Json& e : list)
            if (!keeps_expression(kind, name, e)) taken = true;
        if (taken) return Failure(std::string(EXPRESSION_LIBRARY_FULL));
        list.push_back(Json{{"id", ids.new_id()}, {"name", name}, {"kind", kind}, {"path", path}});
    } else {
        // Removal rebuilds the list from the entries that are kept. Removing a name that is absent
        // succeeds with no change.
        Json kept = Json::array();
        for (Json& e : list)
            if (keeps_expression(kind, name, e)) kept.push_back(std::move(e));
        list = std::move(kept);
    }
    return success();
}

// The record under `id` when it is an object.
Json* upload_record(Json& document, std::string_view id) {
    // Returns null for a missing files map, a missing id or a non-object record. The upload
    // commands that use it report all of these as an unavailable file.
    Json* files = field_of(document, "files");
    if (files == nullptr || !files->is_object()) return nullptr;
    Json* record = field_of(*files, id);
    return record != nullptr && record->is_object() ? record : nullptr;
}

Status create_upload(Json& document, const NewUpload& upload) {
    if (!document.is_object()) return Failure("Invalid state: document");
    Json& files = document["files"];
    // A missing or non-object files value is reset to an empty object before the record is
    // written. A repeated id overwrites the earlier record, with written and next back at 0 and
    // complete false.
    if (!files.is_object()) files = Json::object();
    files[upload.id] = Json{{"created", upload.created}, {"room", upload.room_id}, {"owner", upload.owner},
                            {"size", upload.size},       {"reserved", upload.reserved}, {"written", 0},
                            {"next", 0},                 {"complete", false}};
    return success();
}

// next becomes the chunk index plus one, saturating instead of wrapping; for example, index 4
// gives next 5. chunk.written is stored as sent.
Status record_chunk(Json& document, const ChunkRecorded& chunk) {
    Json* record = upload_record(document, chunk.id);
    if (record == nullptr) return Failure(kNoUploadRecord);
    (*record)["next"] = saturating_add(chunk.index, 1);
    (*record)["written"] = chunk.written;
    return success();
}

Status complete_upload(Json& document, const UploadId& upload) {
    Json* record = upload_record(document, upload.id);
    if (record == nullptr) return Failure(kNoUploadRecord);
    (*record)["complete"] = true;
    return success();
}

// upload_record has already shown that files is an object holding this id, so the erase removes
// exactly that record.
Status remove_upload(Json& document, const UploadId& upload) {
    if (upload_record(document, upload.id) == nullptr) return Failure(kNoUploadRecord);
    document["files"].erase(upload.id);
    return success();
}

Status set_file_limits(Json& document, const FileLimitsChange& limits) {
    if (!document.is_object()) return Failure("Invalid state: document");
    // The new limits replace fileLimits wholesale, with no merge of earlier keys.
    document["fileLimits"] = limits.limits;
    return success();
}

}  // namespace

// Each case reads its payload through command.as<T>(). A null payload, meaning the type and
// payload disagree, breaks out to the shared Unsupported command failure.
Status apply_route_command(Json& document, std::string_view actor, const Command& command, const DispatchEnv& env) {
    // T is deduced from the rule's parameter type, so each upload rule receives the payload type
    // it declares.
    auto typed = [&]<typename T>(Status (*rule)(Json&, const T&)) -> Status {
        const T* payload = command.as<T>();
        if (payload == nullptr) return Failure("Unsupported command");
        return rule(document, *payload);
    };
    switch (command.type) {
        case CommandType::admitMember:
            if (const MemberProfile* admitted = command.as<MemberProfile>()) {
                Json* members = members_of(document);
                // A document without a members array fails admission instead of having one
                // created.
                if (members == nullptr) return Failure("Invalid members");
                return admit_member(members->get_ref<Json::array_t&>(), admitted->profile);
            }
            break;
        case CommandType::refreshMember:
            // refreshMember rewrites the actor's own record, found by the actor's id.
            if (const MemberProfile* refreshed = command.as<MemberProfile>())
                return refresh_member(document, actor, refreshed->profile);
            break;
        case CommandType::leave:
            return leave(document, actor);
        case CommandType::approveAccess:
            if (const AccessApproval* approval = command.as<AccessApproval>())
                return approve_access(document, actor, *approval);
            break;
        case CommandType::changePassword:
            if (const PasswordChange* change = command.as<PasswordChange>())
                return change_password(document, actor, *change);
            break;
        case CommandType::setImage:
            if (const ImageChange* change = command.as<ImageChange>()) return set_image(document, *change, env.ids);
            break;
        case CommandType::createUpload:
            return typed(create_upload);
        case CommandType::recordChunk:
            return typed(record_chunk);
        case CommandType::completeUpload:
            return typed(complete_upload);
        case CommandType::removeUpload:
            return typed(remove_upload);
        case CommandType::setFileLimits:
            return typed(set_file_limits);
        default:
            break;
    }
    return Failure("Unsupported command");
}

}  // namespace bm
