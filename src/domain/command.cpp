#include "domain/command.hpp"

#include <array>
#include <cstddef>

namespace bm {

namespace {

using V = Visibility;

struct Entry {
    CommandType type;
    CommandInfo info;
};

// The one list of command types. Room, role and ownership commands change what snapshots show and who may join a
// call, so the relay sweep follows them; so does an envelope (the sweep runs after every dispatched command).
constexpr std::array kCatalogue = {
    Entry{CommandType::claim, {"claim", true, V::snapshots, false, false, true, true}},
    Entry{CommandType::updateServer, {"updateServer", true, V::snapshots, false, false, true, true}},
    Entry{CommandType::offerOwnership, {"offerOwnership", true, V::snapshots, false, false, true, true}},
    Entry{CommandType::acceptOwnership, {"acceptOwnership", true, V::snapshots, false, false, true, true}},
    Entry{CommandType::createRoom, {"createRoom", true, V::snapshots, false, false, true, true}},
    Entry{CommandType::updateRoom, {"updateRoom", true, V::snapshots, false, false, true, true}},
    Entry{CommandType::deleteRoom, {"deleteRoom", true, V::snapshots, false, false, false, true}},
    Entry{CommandType::envelope, {"envelope", true, V::event, false, false, true, true}},
    Entry{CommandType::setRoles, {"setRoles", true, V::snapshots, true, false, true, true}},
    Entry{CommandType::createRole, {"createRole", true, V::snapshots, true, false, true, true}},
    Entry{CommandType::updateRole, {"updateRole", true, V::snapshots, true, false, true, true}},
    Entry{CommandType::deleteRole, {"deleteRole", true, V::snapshots, true, false, true, true}},
    Entry{CommandType::reorderRoles, {"reorderRoles", true, V::snapshots, true, false, true, true}},
    Entry{CommandType::setRoomPermissions, {"setRoomPermissions", true, V::snapshots, true, false, true, true}},
    Entry{CommandType::history, {"history", true, V::none, false, false, true, false}},
    Entry{CommandType::reauthenticate, {"reauthenticate", true, V::snapshots, false, false, true, false}},
    Entry{CommandType::voiceJoin, {"voiceJoin", true, V::none, false, true, true, false}},
    Entry{CommandType::voiceLeave, {"voiceLeave", true, V::none, false, true, true, false}},
    Entry{CommandType::voiceSignal, {"voiceSignal", true, V::none, false, true, true, false}},
    Entry{CommandType::voicePrepare, {"voicePrepare", true, V::none, false, true, true, false}},
    // Refused by the dispatcher; the sweep still follows, as after every dispatched command.
    Entry{CommandType::unsupported, {"", true, V::snapshots, false, false, true, true}},
    Entry{CommandType::admitMember, {"admitMember", false, V::snapshots, false, false, true, false}},
    Entry{CommandType::refreshMember, {"refreshMember", false, V::snapshots, false, false, true, false}},
    // The same rules as "updateServer", asked for over HTTP: its route does not run the relay sweep.
    Entry{CommandType::renameServer, {"renameServer", false, V::snapshots, false, false, true, false}},
    Entry{CommandType::leave, {"leave", false, V::snapshots, false, false, true, false}},
    Entry{CommandType::approveAccess, {"approveAccess", false, V::none, false, false, true, false}},
    Entry{CommandType::changePassword, {"changePassword", false, V::snapshots, false, false, true, true}},
    Entry{CommandType::setImage, {"setImage", false, V::snapshots, false, false, true, false}},
    Entry{CommandType::createUpload, {"createUpload", false, V::none, false, false, true, false}},
    Entry{CommandType::recordChunk, {"recordChunk", false, V::none, false, false, true, false}},
    Entry{CommandType::completeUpload, {"completeUpload", false, V::none, false, false, true, false}},
    Entry{CommandType::removeUpload, {"removeUpload", false, V::none, false, false, true, false}},
    Entry{CommandType::setFileLimits, {"setFileLimits", false, V::none, false, false, true, false}},
};

constexpr bool catalogue_in_enum_order() {
    for (std::size_t i = 0; i < kCatalogue.size(); ++i)
        if (static_cast<std::size_t>(kCatalogue[i].type) != i) return false;
    return true;
}
static_assert(catalogue_in_enum_order(), "the catalogue lists every command type once, in the enum's order");

}  // namespace

const CommandInfo& command_info(CommandType type) { return kCatalogue[static_cast<std::size_t>(type)].info; }

CommandType client_command_type(const Json& message) {
    const Json* type = find_field(message, "type");
    if (type == nullptr || !type->is_string()) return CommandType::unsupported;
    const std::string& text = type->get_ref<const std::string&>();
    for (const Entry& entry : kCatalogue)
        if (entry.info.from_client && !entry.info.name.empty() && entry.info.name == text) return entry.type;
    return CommandType::unsupported;
}

Command client_command(Json message) {
    const CommandType type = client_command_type(message);
    return Command{type, std::move(message)};
}

Command admit_member_command(const Json& profile) { return Command{CommandType::admitMember, profile}; }

Command refresh_member_command(const Json& profile) { return Command{CommandType::refreshMember, profile}; }

Command rename_server_command(const Json& body) {
    return Command{CommandType::renameServer, Json{{"name", field_or_null(body, "name")}}};
}

Command leave_command() { return Command{CommandType::leave, Json::object()}; }

Command approve_access_command(std::uint64_t revision) {
    return Command{CommandType::approveAccess, Json{{"revision", revision}}};
}

Command change_password_command(std::string password_hash, std::uint64_t revision) {
    return Command{CommandType::changePassword,
                   Json{{"passwordHash", std::move(password_hash)}, {"revision", revision}}};
}

Command set_image_command(std::string_view kind, std::string_view name, const std::optional<std::string>& path) {
    return Command{CommandType::setImage,
                   Json{{"kind", kind}, {"name", name}, {"path", path ? Json(*path) : Json(nullptr)}}};
}

Command create_upload_command(std::string_view id, std::string_view room_id, std::string_view owner,
                              std::uint64_t size, std::uint64_t reserved, std::int64_t created) {
    return Command{CommandType::createUpload, Json{{"id", id},
                                                   {"record",
                                                    {{"created", created},
                                                     {"room", room_id},
                                                     {"owner", owner},
                                                     {"size", size},
                                                     {"reserved", reserved},
                                                     {"written", 0},
                                                     {"next", 0},
                                                     {"complete", false}}}}};
}

Command record_chunk_command(std::string_view id, std::uint64_t index, std::uint64_t written) {
    return Command{CommandType::recordChunk, Json{{"id", id}, {"index", index}, {"written", written}}};
}

Command complete_upload_command(std::string_view id) { return Command{CommandType::completeUpload, Json{{"id", id}}}; }

Command remove_upload_command(std::string_view id) { return Command{CommandType::removeUpload, Json{{"id", id}}}; }

Command set_file_limits_command(const Json& limits) {
    return Command{CommandType::setFileLimits, Json{{"limits", limits}}};
}

}  // namespace bm
