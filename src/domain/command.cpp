/*
 * Holds the single catalogue of command traits as a constant array in which row i describes the
 * enumerator with value i, and proves that layout and each row's batching rule at compile time.
 * command_info reads a row by casting the type to an index, so a lookup needs no search, while
 * client_command_type scans the rows for a name a client may send. Each builder function wraps a
 * route's checked values in the matching payload alternative and pairs it with its type, so its
 * caller never picks the type by hand.
 */
#include "domain/command.hpp"

#include <array>
#include <cstddef>

namespace bm {

namespace {

using V = Visibility;
using S = RelaySweep;
using B = Batching;

// An envelope only appends to the log; an admission rewrites or appends a member record (it leaves no audit
// entry).
constexpr std::string_view kEnvelopeAlters[] = {"events"};
// Both name arrays have static storage, so the spans that rows keep in their alters field stay
// valid for the whole run. An undo after a refused admission keeps only the members key.
constexpr std::string_view kAdmissionAlters[] = {"members"};

// A row carries its own type so that the order check below can compare it with the row's position.
struct Entry {
    CommandType type;
    CommandInfo info;
};

// The one list of command types. Room, role and ownership commands change what snapshots show and who may join a
// call, so the relay sweep follows them; so does an envelope (the sweep runs after every dispatched command).
// A client's command is audited under its own name.
constexpr std::array kCatalogue = {
    Entry{CommandType::claim,
          {.name = "claim", .from_client = true, .relay_sweep = S::after_visible, .audit = "claim"}},
    Entry{CommandType::updateServer,
          {.name = "updateServer", .from_client = true, .relay_sweep = S::after_visible, .audit = "updateServer"}},
    Entry{CommandType::offerOwnership,
          {.name = "offerOwnership", .from_client = true, .relay_sweep = S::after_visible,
           .follow_up = FollowUp::offer_ownership, .audit = "offerOwnership"}},
    Entry{CommandType::acceptOwnership,
          {.name = "acceptOwnership", .from_client = true, .relay_sweep = S::after_visible,
           .audit = "acceptOwnership"}},
    Entry{CommandType::createRoom,
          {.name = "createRoom", .from_client = true, .relay_sweep = S::after_visible, .audit = "createRoom"}},
    Entry{CommandType::updateRoom,
          {.name = "updateRoom", .from_client = true, .relay_sweep = S::after_visible, .audit = "updateRoom"}},
    Entry{CommandType::deleteRoom,
          {.name = "deleteRoom", .from_client = true, .appends_history = false, .batching = B::alone,
           .relay_sweep = S::after_visible, .audit = "deleteRoom"}},
    // An envelope leaves no audit entry.
    Entry{CommandType::envelope,
          {.name = "envelope", .from_client = true, .visibility = V::event, .batching = B::joins,
           .alters = kEnvelopeAlters, .relay_sweep = S::after_visible}},
    Entry{CommandType::setRoles,
          {.name = "setRoles", .from_client = true, .needs_capability = true, .relay_sweep = S::after_visible,
           .audit = "setRoles"}},
    Entry{CommandType::createRole,
          {.name = "createRole", .from_client = true, .needs_capability = true, .relay_sweep = S::after_visible,
           .audit = "createRole"}},
    Entry{CommandType::updateRole,
          {.name = "updateRole", .from_client = true, .needs_capability = true, .relay_sweep = S::after_visible,
           .audit = "updateRole"}},
    Entry{CommandType::deleteRole,
          {.name = "deleteRole", .from_client = true, .needs_capability = true, .relay_sweep = S::after_visible,
           .audit = "deleteRole"}},
    Entry{CommandType::reorderRoles,
          {.name = "reorderRoles", .from_client = true, .needs_capability = true, .relay_sweep = S::after_visible,
           .audit = "reorderRoles"}},
    Entry{CommandType::setRoomPermissions,
          {.name = "setRoomPermissions", .from_client = true, .needs_capability = true,
           .relay_sweep = S::after_visible, .audit = "setRoomPermissions"}},
    Entry{CommandType::history, {.name = "history", .from_client = true, .visibility = V::none, .batching = B::joins}},
    Entry{CommandType::reauthenticate, {.name = "reauthenticate", .from_client = true}},
    Entry{CommandType::voiceJoin,
          {.name = "voiceJoin", .from_client = true, .visibility = V::none, .voice = true, .batching = B::joins}},
    Entry{CommandType::voiceLeave,
          {.name = "voiceLeave", .from_client = true, .visibility = V::none, .voice = true, .batching = B::joins}},
    Entry{CommandType::voiceSignal,
          {.name = "voiceSignal", .from_client = true, .visibility = V::none, .voice = true, .batching = B::joins}},
    Entry{CommandType::voicePrepare,
          {.name = "voicePrepare", .from_client = true, .visibility = V::none, .voice = true, .batching = B::joins}},
    // Refused by the dispatcher; the sweep still follows, as after every dispatched command.
    Entry{CommandType::unsupported, {.name = "", .from_client = true, .relay_sweep = S::after_visible}},
    Entry{CommandType::admitMember, {.name = "admitMember", .batching = B::admission, .alters = kAdmissionAlters}},
    Entry{CommandType::refreshMember, {.name = "refreshMember"}},
    // The same rules and audit entry as "updateServer", asked for over HTTP: its route does not run the relay
    // sweep.
    Entry{CommandType::renameServer, {.name = "renameServer", .audit = "updateServer"}},
    Entry{CommandType::leave,
          {.name = "leave", .follow_up = FollowUp::drop_actor_connections, .audit = "member.left"}},
    Entry{CommandType::approveAccess, {.name = "approveAccess", .visibility = V::none, .batching = B::joins}},
    // It ends the call places of the members it locked out before anybody sees the new snapshots.
    Entry{CommandType::changePassword,
          {.name = "changePassword", .relay_sweep = S::before_visible, .audit = "server.password.changed"}},
    Entry{CommandType::setImage, {.name = "setImage", .audit = "image.changed"}},
    Entry{CommandType::createUpload, {.name = "createUpload", .visibility = V::none, .batching = B::joins}},
    Entry{CommandType::recordChunk, {.name = "recordChunk", .visibility = V::none, .batching = B::joins}},
    Entry{CommandType::completeUpload, {.name = "completeUpload", .visibility = V::none, .batching = B::joins}},
    Entry{CommandType::removeUpload, {.name = "removeUpload", .visibility = V::none, .batching = B::joins}},
    Entry{CommandType::setFileLimits, {.name = "setFileLimits", .visibility = V::none, .batching = B::joins}},
};

// True only when every row's type equals its index. For example, claim (enumerator 0) must be row
// 0 and setFileLimits (enumerator 32) must be row 32. Moving or dropping a row shifts those after
// it and fails the check.
constexpr bool catalogue_in_enum_order() {
    for (std::size_t i = 0; i < kCatalogue.size(); ++i)
        if (static_cast<std::size_t>(kCatalogue[i].type) != i) return false;
    return true;
}
// command_info indexes the array without searching, so this assertion is what keeps a lookup from
// returning another command's traits.
static_assert(catalogue_in_enum_order(), "the catalogue lists every command type once, in the enum's order");

// A batch shares one working copy whose history is only appended to, and viewers see every command after a
// snapshot-sending one as of the batch's end: the batching a row names must agree with its other traits.
constexpr bool batching_agrees() {
    // Every row is checked, and one mismatch fails the build. For example, deleteRoom pairs alone
    // with appends_history false, envelope pairs joins with event visibility, and claim keeps the
    // defaults starts and snapshots, so each of them agrees.
    for (const Entry& entry : kCatalogue) {
        const CommandInfo& info = entry.info;
        // The switch sits in a lambda that is called at once, so each case can return its verdict
        // directly.
        const bool agrees = [&] {
            switch (info.batching) {
                case B::alone: return !info.appends_history;
                case B::joins: return info.appends_history && info.visibility != V::snapshots;
                case B::starts: return info.appends_history && info.visibility == V::snapshots;
                case B::admission: return info.appends_history;
            }
            // Reached only for a value that is none of the four enumerators, which counts as a
            // mismatch.
            return false;
        }();
        if (!agrees) return false;
    }
    return true;
}
static_assert(batching_agrees(), "a command's batching agrees with its history use and what it makes visible");

}  // namespace

// Valid only for an enumerator inside the catalogue; the static assertions already make each row's
// type equal its index, so no check is made here.
const CommandInfo& command_info(CommandType type) { return kCatalogue[static_cast<std::size_t>(type)].info; }

// A linear scan over the rows. Server-built rows are skipped by from_client and the unsupported
// row by its empty name. So {"type":"admitMember"}, {"type":""} and {"type":7} all give
// unsupported, while {"type":"claim"} gives claim.
CommandType client_command_type(const Json& message) {
    const Json* type = find_field(message, "type");
    if (type == nullptr || !type->is_string()) return CommandType::unsupported;
    const std::string& text = type->get_ref<const std::string&>();
    for (const Entry& entry : kCatalogue)
        if (entry.info.from_client && !entry.info.name.empty() && entry.info.name == text) return entry.type;
    return CommandType::unsupported;
}

// The empty object is a function-local static built once, so the reference returned for a
// server-built command stays valid after the call.
const Json& Command::message() const {
    static const Json kNone = Json::object();
    const ClientMessage* client = as<ClientMessage>();
    return client ? client->message : kNone;
}

// The type is read before the message is moved into the payload; doing it the other way round
// would classify a moved-from value.
Command client_command(Json message) {
    const CommandType type = client_command_type(message);
    return Command{type, ClientMessage{std::move(message)}};
}

// The profile is copied into the payload, so the command no longer depends on the caller's Json.
Command admit_member_command(const Json& profile) { return Command{CommandType::admitMember, MemberProfile{profile}}; }

Command refresh_member_command(const Json& profile) {
    return Command{CommandType::refreshMember, MemberProfile{profile}};
}

// A body without a name yields a null name, which is passed on to the updateServer rules in
// execute_command rather than refused here.
Command rename_server_command(const Json& body) {
    return Command{CommandType::renameServer, ServerRename{field_or_null(body, "name")}};
}

Command leave_command() { return Command{CommandType::leave, Leave{}}; }

Command approve_access_command(std::uint64_t revision) {
    return Command{CommandType::approveAccess, AccessApproval{revision}};
}

// The hash is moved into the payload, which leaves the caller's string unspecified.
Command change_password_command(std::string password_hash, std::uint64_t revision) {
    return Command{CommandType::changePassword, PasswordChange{std::move(password_hash), revision}};
}

// The views are copied into owned strings, so the command may outlive the buffers they pointed
// into.
Command set_image_command(std::string_view kind, std::string_view name, const std::optional<std::string>& path) {
    return Command{CommandType::setImage, ImageChange{std::string(kind), std::string(name), path}};
}

// Each view becomes an owned string for the same reason; the three numbers are stored as given.
Command create_upload_command(std::string_view id, std::string_view room_id, std::string_view owner,
                              std::uint64_t size, std::uint64_t reserved, std::int64_t created) {
    return Command{CommandType::createUpload, NewUpload{std::string(id), std::string(room_id), std::string(owner),
                                                        size, reserved, created}};
}

// written is the running total, not the chunk's length: a second 100-byte chunk after a first of
// 100 gives index 1 and written 200.
Command record_chunk_command(std::string_view id, std::uint64_t index, std::uint64_t written) {
    return Command{CommandType::recordChunk, ChunkRecorded{std::string(id), index, written}};
}

// Completing and removing an upload both need only its id, so they share the UploadId payload and
// differ only by type.
Command complete_upload_command(std::string_view id) {
    return Command{CommandType::completeUpload, UploadId{std::string(id)}};
}

Command remove_upload_command(std::string_view id) {
    return Command{CommandType::removeUpload, UploadId{std::string(id)}};
}

// The limits are copied into the payload as given; none of their fields is read here.
Command set_file_limits_command(const Json& limits) { return Command{CommandType::setFileLimits, FileLimitsChange{limits}}; }

}  // namespace bm
