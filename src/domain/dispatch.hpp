#pragma once
// The one entry point of every state-changing community command. It works on a copy of the document that
// the caller saves only when the command succeeds, and sends nothing to anybody.
#include <optional>
#include <string_view>

#include "common/clock.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "domain/command.hpp"
#include "domain/event_index.hpp"
#include "domain/event_log.hpp"

namespace bm {

// Time and ids for the commands, injectable so time rules can be tested at their boundaries.
struct DispatchEnv {
    const Clock& clock;
    IdSource& ids;
    // The index of the stored events, describing the first entries of `log` (see EventView).
    const EventIndex& events;
    // The stored events, held apart from the document (whose `events` is an empty stand-in): commands read and
    // change them here.
    EventLog& log;
};

// Appends {action, userId, at} to the document's audit list ("Invalid state: audit" when it is not a list).
Status append_audit(Json& document, std::string_view action, std::string_view actor, const Clock& clock);

// Applies `command` on behalf of `actor` to `document`. Result: the envelope event for a successful
// "envelope" (new or repeated), nothing for every other successful command, or the refusal sentence. A
// client's command has its "requestId" checked first, whatever its type.
Result<std::optional<Json>> execute_command(Json& document, std::string_view actor, const Command& command,
                                            const DispatchEnv& env);

// What `execute_command` answers a client message whose type no command has, without a document: its request id's
// refusal, as for every client command, then "Unsupported command".
Status refuse_unknown_type(const Json& message);

// A client's command object, typed by its "type" and executed.
Result<std::optional<Json>> dispatch_command(Json& document, std::string_view actor, const Json& command,
                                             const DispatchEnv& env);

// Command families the dispatcher hands on (each appends nothing to the audit; the dispatcher does that).
// Room commands: createRoom, updateRoom, deleteRoom and the call-quality setting.
Status apply_room_command(Json& document, std::string_view actor, CommandType type, const Json& command,
                          const DispatchEnv& env);
// Role commands: createRole, updateRole, deleteRole, reorderRoles, setRoles/assign, and room permissions.
Status apply_role_command(Json& document, std::string_view actor, CommandType type, const Json& command,
                          const DispatchEnv& env);
// The commands server routes build (admission, leave, access, images, uploads), each with its audit entry where
// it records one.
Status apply_route_command(Json& document, std::string_view actor, const Command& command, const DispatchEnv& env);

}  // namespace bm
