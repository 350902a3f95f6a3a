#pragma once
// The voice bookkeeping inside ServerState: call participants by connection, relay grants by member and prepare
// windows by connection. Read and changed only with the state lock held.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.hpp"
#include "connections/live.hpp"

namespace bm {

class IceIssuer;

inline constexpr std::size_t MAX_CALL_PARTICIPANTS = 6;
inline constexpr std::int64_t RELAY_GRANT_WINDOW_MS = 60000;
inline constexpr std::uint32_t MAX_RELAY_GRANTS = 10;
inline constexpr std::size_t MAX_RELAY_GRANT_USERS = 4096;
inline constexpr std::int64_t PREPARE_WINDOW_MS = 10000;
inline constexpr std::uint32_t MAX_PREPARES = 10;
inline constexpr std::int64_t SIGNAL_WINDOW_MS = 10000;
inline constexpr std::uint32_t MAX_SIGNALS = 30;
inline constexpr std::size_t MAX_SIGNAL_PAYLOAD_BYTES = 60000;
inline constexpr std::size_t SIGNAL_SIGNATURE_BYTES = 64;

// A fixed-window counter in Unix milliseconds. Its age is now minus start, signed, so a start later than now
// (the wall clock stepped back) counts as inside the window.
struct VoiceRateWindow {
    std::int64_t start = 0;
    std::uint32_t count = 0;
};

// The age of a window, saturating instead of overflowing.
std::int64_t window_age(std::int64_t now_ms, std::int64_t start_ms);

struct VoiceParticipant {
    std::optional<std::int64_t> ice_expires_at;  // Unix ms; only for credentials of the TURN key service
    std::string user_id;
    std::string room_id;     // as sent
    std::string session_id;  // the client's voice session id, as sent
    Json ice_servers = Json::array();
    VoiceRateWindow signal_window;
    bool granted = false;
};

struct VoiceRegistry {
    std::unordered_map<ConnectionId, VoiceParticipant, ConnectionIdHash> participants;
    std::unordered_map<std::string, VoiceRateWindow> relay_grants;  // member id -> joins in the window
    std::unordered_map<ConnectionId, VoiceRateWindow, ConnectionIdHash> prepare_windows;

    // Where relay access is issued; tests put their own in. The time comes from the shared state's clock.
    std::shared_ptr<const IceIssuer> issuer;  // null: the process-wide issuer on the system clock
};

VoiceRegistry new_voice_registry();

// Whether the member has a call place anywhere, granted or not.
bool user_in_call(const VoiceRegistry& registry, std::string_view member_id);

// Call places in one room, granted or not.
std::size_t participants_in_room(const VoiceRegistry& registry, std::string_view room_id);

// Drops every relay-grant window that is RELAY_GRANT_WINDOW_MS old or older.
void prune_relay_grants(VoiceRegistry& registry, std::int64_t now_ms);

}  // namespace bm
