#pragma once
// Every change of the community is a command: a typed value parsed once from a client's "type", or built by a
// server route from what it checked. The catalogue below is the one list of command types and of what each one
// is: who may send it, what becomes visible after its save, whether it needs the permissions capability, whether
// it is a voice message, whether it only appends to the history collections, how it joins a batch and which keys
// it alters, what follows its commit (the
// relay-access sweep and when, a leaver's connections, an ownership offer) and its audit entry.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"

namespace bm {

enum class CommandType {
    // Sent by socket clients and applied by the dispatcher.
    claim, updateServer, offerOwnership, acceptOwnership, createRoom, updateRoom, deleteRoom, envelope,
    setRoles, createRole, updateRole, deleteRole, reorderRoles, setRoomPermissions,
    // Sent by socket clients, answered without a document change.
    history, reauthenticate, voiceJoin, voiceLeave, voiceSignal, voicePrepare,
    // Any other client text: refused as an unsupported command.
    unsupported,
    // Built by server routes from checked requests, never parsed from a client.
    admitMember, refreshMember, renameServer, leave, approveAccess, changePassword, setImage, createUpload, recordChunk,
    completeUpload, removeUpload, setFileLimits,
};

// What becomes visible once the command's save succeeded.
enum class Visibility {
    event,      // the envelope event, fanned out to the members who may see its room
    snapshots,  // new snapshots for every connection
    none,       // nothing: the change is only read back by later requests
};

// When the relay-access sweep (which ends call places a member may no longer hold) follows a command.
enum class RelaySweep {
    none,
    before_visible,  // before anybody sees the change, so that no snapshot still shows an ended call place
    after_visible,
};

// What a command's commit does beyond making it visible.
enum class FollowUp {
    none,
    drop_actor_connections,  // the actor left: their connections and call places end before others see it
    offer_ownership,         // the offer reaches its target's connections once the change is visible
};

// How a command joins a batch of others under group commit.
enum class Batching {
    starts,     // it sends new snapshots: only ever the first of a batch, so the others are seen as of its end
    joins,      // it only appends to the history and sends no snapshots: it joins any batch
    admission,  // a run of these at a batch's front shares one save and one snapshot broadcast
    alone,      // it may rewrite the history: a batch of its own
};

// One catalogue row; written with designated initialisers, so each trait is named where it is set.
struct CommandInfo {
    std::string_view name;  // the client's "type" text; for a server-built command its own name
    bool from_client = false;
    Visibility visibility = Visibility::snapshots;
    bool needs_capability = false;  // only clients that offered the permissions capability may send it
    bool voice = false;             // a voice message: handled by the call rules, not the dispatcher
    bool appends_history = true;    // touches "events" and "audit" only by appending (deleteRoom does not)
    Batching batching = Batching::starts;
    // The top-level keys of the document it may alter, when known, so that a refused one's undo keeps only
    // these; empty: any key.
    std::span<const std::string_view> alters = {};
    RelaySweep relay_sweep = RelaySweep::none;
    FollowUp follow_up = FollowUp::none;
    std::string_view audit;  // the action of the audit entry a successful command appends; empty: none
};

const CommandInfo& command_info(CommandType type);

// What each command carries, parsed once where it is built: a client's message, read by its command's own rules,
// or the typed fields a server route put in after checking its request.
struct ClientMessage {
    Json message;
};
struct MemberProfile {  // admitMember, refreshMember: the member's new record
    Json profile;
};
struct ServerRename {  // renameServer: the request body's "name", null when it has none
    Json name;
};
struct Leave {};
struct AccessApproval {  // approveAccess: the password revision the approval was checked against
    std::uint64_t revision = 0;
};
struct PasswordChange {
    std::string password_hash;
    std::uint64_t revision = 0;
};
struct ImageChange {  // setImage: "icon"/"banner" (name empty) or "emoji"/"gif" and its name; no path: removed
    std::string kind;
    std::string name;
    std::optional<std::string> path;
};
struct NewUpload {  // createUpload: the record of an upload nothing has been written to yet
    std::string id;
    std::string room_id;
    std::string owner;
    std::uint64_t size = 0;
    std::uint64_t reserved = 0;
    std::int64_t created = 0;
};
struct ChunkRecorded {  // recordChunk: next := index + 1, written := the bytes stored so far, this chunk included
    std::string id;
    std::uint64_t index = 0;
    std::uint64_t written = 0;
};
struct UploadId {  // completeUpload, removeUpload
    std::string id;
};
struct FileLimitsChange {
    Json limits;
};
using CommandPayload = std::variant<ClientMessage, MemberProfile, ServerRename, Leave, AccessApproval, PasswordChange,
                                    ImageChange, NewUpload, ChunkRecorded, UploadId, FileLimitsChange>;

// One command: its type and its payload. The actor travels beside it.
struct Command {
    CommandType type = CommandType::unsupported;
    CommandPayload payload;

    const CommandInfo& info() const { return command_info(type); }
    // The payload when it is a `T`, null otherwise.
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&payload);
    }
    // A client command's message; an empty object for a command a server route built.
    const Json& message() const;
};

// The type a client message names: a text equal to a client command's name, byte for byte; anything else
// (missing, not text, a server-built name) is `unsupported`.
CommandType client_command_type(const Json& message);

// A client's message as a command.
Command client_command(Json message);

// Commands of the server routes. Each carries exactly what its rules need.
Command admit_member_command(const Json& profile);     // rewrites or appends the connecting member's record
Command refresh_member_command(const Json& profile);   // rewrites the record after a re-authentication
// The owner's rename through a management ticket: the rules and audit entry of "updateServer" for the body's "name"
// (null when the body is not an object or has none).
Command rename_server_command(const Json& body);
Command leave_command();                               // the actor leaves: record, approval, offer to them
Command approve_access_command(std::uint64_t revision);  // the actor's approval, if the password is unchanged
Command change_password_command(std::string password_hash, std::uint64_t revision);
// A branding image ("icon"/"banner", `name` empty) or an expression ("emoji"/"gif" and its name) set to a
// stored image's URL path, or removed (no path).
Command set_image_command(std::string_view kind, std::string_view name, const std::optional<std::string>& path);
Command create_upload_command(std::string_view id, std::string_view room_id, std::string_view owner,
                              std::uint64_t size, std::uint64_t reserved, std::int64_t created);
// next := index + 1, written := `written` (the bytes stored so far, this chunk included).
Command record_chunk_command(std::string_view id, std::uint64_t index, std::uint64_t written);
Command complete_upload_command(std::string_view id);
Command remove_upload_command(std::string_view id);
Command set_file_limits_command(const Json& limits);

}  // namespace bm
