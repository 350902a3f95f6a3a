/*
 * Applies one command to the community document in place and gives back either a refusal or, for
 * an envelope only, the event it produced. execute_command sorts commands three ways: a rename
 * reuses the updateServer rules, other server-built commands go to apply_route_command, and client
 * commands pass the request id check before a switch hands them to the handlers here or to the
 * room, role and envelope helpers. After any successful command other than an envelope, it appends
 * the audit entry the catalogue names. dispatch_command is the entry point for a raw client
 * message.
 */
#include "domain/dispatch.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/encoding.hpp"
#include "domain/dispatch_fields.hpp"
#include "domain/document.hpp"
#include "domain/envelope.hpp"

namespace bm {
namespace {

using dispatch_detail::field_or_null;
using dispatch_detail::has_key;

constexpr std::uint64_t kOfferLifetimeMillis = 300000;  // an ownership offer stays open for five minutes

}  // namespace

// Fails without touching the document when state_array gives no audit array. Otherwise it appends
// one entry naming the action, the actor and the clock's current time.
Status append_audit(Json& document, std::string_view type, std::string_view actor, const Clock& clock) {
    Result<Json*> audit = state_array(document, "audit");
    if (!audit) return std::move(audit).error();
    Json entry = Json::object();
    entry["action"] = type;
    entry["userId"] = actor;
    entry["at"] = now_rfc3339(clock);
    (*audit)->push_back(std::move(entry));
    return success();
}

namespace {

// Compares all 32 bytes without an early exit, so the time taken says nothing about where a wrong owner
// code first differs.
bool owner_code_matches(std::string_view secret, const Bytes& expected) {
    std::array<unsigned char, 32> digest{};
    unsigned int digest_length = 0;
    // A failed digest call, or a digest length other than 32, counts as a mismatch rather than an
    // error.
    if (EVP_Digest(secret.data(), secret.size(), digest.data(), &digest_length, EVP_sha256(), nullptr) != 1 ||
        digest_length != digest.size())
        return false;
    // A stored hash that does not decode to exactly 32 bytes never matches, whatever secret is
    // given.
    if (expected.size() != digest.size()) return false;
    return CRYPTO_memcmp(digest.data(), expected.data(), digest.size()) == 0;
}

Json default_room(std::string id, std::string_view name, std::string_view type, std::string_view creator,
                  std::string_view topic) {
    Json room = Json::object();
    room["id"] = std::move(id);
    room["name"] = name;
    room["type"] = type;
    room["creatorId"] = creator;
    room["topic"] = topic;
    return room;
}

Status claim(Json& document, std::string_view actor, const Json& command, const DispatchEnv& env) {
    // An existing owner and a missing or empty setup hash are refused with the same text.
    if (!field_or_null(document, "ownerId").is_null()) return Failure("Server setup is already complete");
    const Json& setup_hash = field_or_null(document, "setupHash");
    if (!setup_hash.is_string() || setup_hash.get_ref<const std::string&>().empty())
        return Failure("Server setup is already complete");
    // The secret must be text of 16 to 256 characters; a setup hash that is not valid hex is
    // reported as that decoding error.
    Result<std::string> secret = text_field(command, "secret", 16, 256);
    if (!secret) return std::move(secret).error();
    Result<Bytes> expected = hex_decode(setup_hash.get_ref<const std::string&>());
    if (!expected) return std::move(expected).error();
    if (!owner_code_matches(*secret, *expected)) return Failure("Invalid setup code");

    // The room list is checked before the first write; no later rule can refuse the claim itself.
    Result<Json*> rooms = state_array(document, "rooms");
    if (!rooms) return std::move(rooms).error();
    // Setting the owner and clearing the hash together makes any later claim fail at the first
    // check.
    document["ownerId"] = actor;
    document["setupHash"] = nullptr;
    (*rooms)->push_back(default_room(env.ids.new_id(), "general", "chat", actor, "A place for your people."));
    (*rooms)->push_back(default_room(env.ids.new_id(), "The lounge", "call", actor, "Drop in. Hang out."));
    return success();
}

Status update_server(Json& document, std::string_view actor, const Json& command) {
    // Only the owner may rename, and the new name must be text of 1 to 80 characters.
    if (!is_owner(document, actor)) return Failure("Only the owner can change server settings");
    Result<std::string> name = text_field(command, "name", 1, 80);
    if (!name) return std::move(name).error();
    document["name"] = std::move(*name);
    return success();
}

Status offer_ownership(Json& document, std::string_view actor, const Json& command, const Clock& clock) {
    // The userId text is checked before ownership, so a malformed target reports its own error
    // even when a non-owner sends it. An offer to oneself or to a non-member gets the same refusal
    // as one from a non-owner.
    Result<std::string> offered = text_field(command, "userId", 1, 100);
    if (!offered) return std::move(offered).error();
    if (!is_owner(document, actor) || *offered == actor || !is_member(document, *offered))
        return Failure("Invalid ownership transfer");
    Json transfer = Json::object();
    transfer["from"] = actor;
    transfer["to"] = std::move(*offered);
    // saturating_add stops a clock near the top of the range from wrapping; a clock at 1,000,000
    // gives an expiry of 1,300,000. Assigning the key replaces any earlier offer.
    transfer["expires"] = saturating_add(clock.unix_millis(), kOfferLifetimeMillis);
    document["transfer"] = std::move(transfer);
    return success();
}

// The stored expiry as a signed 64-bit millisecond count; anything else (missing, fraction, out of range)
// counts as 0, which is always in the past.
std::int64_t stored_expiry(const Json& value) {
    // An unsigned value above the signed maximum, such as 2^63, becomes 0; a negative stored
    // integer passes through and is equally in the past.
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
        return static_cast<std::int64_t>(unsigned_value);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return 0;
}

Status accept_ownership(Json& document, std::string_view actor, const Clock& clock) {
    const Json& transfer = field_or_null(document, "transfer");
    const std::uint64_t now_millis = clock.unix_millis();
    // Clamped to the signed maximum so the comparison with a signed expiry cannot wrap.
    const std::int64_t now = now_millis > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : static_cast<std::int64_t>(now_millis);
    // An offer whose expiry equals the current millisecond has already run out.
    const bool open = str_field(transfer, "to") == actor &&
                      json_equal(field_or_null(transfer, "from"), field_or_null(document, "ownerId")) &&
                      stored_expiry(field_or_null(transfer, "expires")) > now;
    // The offer must name the actor, come from whoever owns the server now, and not have expired,
    // so an offer made by an earlier owner is dead once ownership changes.
    if (!open) return Failure("No valid ownership offer");
    document["ownerId"] = actor;
    // The offer is removed on acceptance, so it cannot be accepted twice.
    document.erase("transfer");
    return success();
}

constexpr std::string_view kUnsupported = "Unsupported command";

// The request id is checked before anything else, whatever the command; its value is not used further.
Status check_request_id(const Json& body) {
    // A missing requestId passes. A present one must be text that parses as a UUID; otherwise the
    // call refuses with "Invalid request ID" or the parser's error.
    if (!has_key(body, "requestId")) return success();
    const Json& request_id = body["requestId"];
    if (!request_id.is_string()) return Failure("Invalid request ID");
    if (Result<Bytes> parsed = parse_uuid(request_id.get_ref<const std::string&>()); !parsed)
        return std::move(parsed).error();
    return success();
}

}  // namespace

Result<std::optional<Json>> execute_command(Json& document, std::string_view actor, const Command& command,
                                            const DispatchEnv& env) {
    const CommandInfo& info = command.info();
    // A successful command ends with its audit entry, when its kind records one.
    auto audited = [&]() -> Result<std::optional<Json>> {
        // Success is an empty optional whether or not an audit entry is appended.
        if (info.audit.empty()) return std::optional<Json>();
        if (Status appended = append_audit(document, info.audit, actor, env.clock); !appended)
            return std::move(appended).error();
        return std::optional<Json>();
    };
    // Checked before from_client because renameServer is server-built and would otherwise go to
    // apply_route_command. The name is wrapped in an object so update_server reads it where a
    // client's field would be, and the catalogue gives it the updateServer audit action.
    if (const ServerRename* rename = command.as<ServerRename>()) {
        // The rules of "updateServer", which read the name where a client's message holds it.
        if (Status renamed = update_server(document, actor, Json{{"name", rename->name}}); !renamed)
            return std::move(renamed).error();
        return audited();
    }
    if (!info.from_client) {
        Status applied = apply_route_command(document, actor, command, env);
        if (!applied) return std::move(applied).error();
        return audited();
    }
    const Json& body = command.message();
    // The request id check runs before the switch, so an unsupported type that carries a bad
    // request id reports the id error.
    if (Status request_id = check_request_id(body); !request_id) return std::move(request_id).error();

    Status applied = success();
    switch (command.type) {
        // An envelope returns its event before audited is reached, so it never appends an audit
        // entry.
        case CommandType::envelope: {
            Result<Json> event = apply_envelope(document, actor, body, env.clock, env.events, env.log);
            if (!event) return std::move(event).error();
            return std::optional<Json>(std::move(*event));
        }
        case CommandType::claim:
            applied = claim(document, actor, body, env);
            break;
        case CommandType::updateServer:
            applied = update_server(document, actor, body);
            break;
        case CommandType::offerOwnership:
            applied = offer_ownership(document, actor, body, env.clock);
            break;
        case CommandType::acceptOwnership:
            applied = accept_ownership(document, actor, env.clock);
            break;
        case CommandType::createRoom:
        case CommandType::updateRoom:
        case CommandType::deleteRoom:
            applied = apply_room_command(document, actor, command.type, body, env);
            break;
        case CommandType::setRoles:
        case CommandType::createRole:
        case CommandType::updateRole:
        case CommandType::deleteRole:
        case CommandType::reorderRoles:
        case CommandType::setRoomPermissions:
            applied = apply_role_command(document, actor, command.type, body, env);
            break;
        // Every client type without a case here, including history, reauthenticate, the voice
        // messages and unsupported, is refused once its request id has passed.
        default:
            return Failure(std::string(kUnsupported));
    }
    if (!applied) return std::move(applied).error();
    return audited();
}

// Follows the same order as execute_command: {"type":"x","requestId":5} gives "Invalid request
// ID", while a valid or absent id gives "Unsupported command".
Status refuse_unknown_type(const Json& message) {
    if (Status request_id = check_request_id(message); !request_id) return request_id;
    return Failure(std::string(kUnsupported));
}

// Reads the message's type once and runs the resulting command; the message is copied, since
// client_command takes its Json by value.
Result<std::optional<Json>> dispatch_command(Json& document, std::string_view actor, const Json& command,
                                             const DispatchEnv& env) {
    return execute_command(document, actor, client_command(command), env);
}

}  // namespace bm
