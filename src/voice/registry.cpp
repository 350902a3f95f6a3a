/*
 * Reads and prunes the voice registry: saturating window ages, linear counts of call places, and
 * removal of stale relay-grant windows.
 */
#include "voice/registry.hpp"

#include <limits>

namespace bm {

std::int64_t window_age(std::int64_t now_ms, std::int64_t start_ms) {
    std::int64_t age = 0;
    // On overflow the sign of the true difference decides: now = INT64_MAX with start = -1 gives
    // INT64_MAX, now = INT64_MIN with start = 1 gives INT64_MIN.
    if (__builtin_sub_overflow(now_ms, start_ms, &age)) {
        return now_ms < start_ms ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return age;
}

VoiceRegistry new_voice_registry() { return VoiceRegistry{}; }

bool user_in_call(const VoiceRegistry& registry, std::string_view member_id) {
    for (const auto& [id, participant] : registry.participants) {
        if (participant.user_id == member_id) return true;
    }
    return false;
}

std::size_t participants_in_room(const VoiceRegistry& registry, std::string_view room_id) {
    std::size_t count = 0;
    for (const auto& [id, participant] : registry.participants) {
        if (participant.room_id == room_id) ++count;
    }
    return count;
}

void prune_relay_grants(VoiceRegistry& registry, std::int64_t now_ms) {
    // Windows with a negative age, whose start lies after now, are kept.
    std::erase_if(registry.relay_grants,
                  [now_ms](const auto& entry) { return window_age(now_ms, entry.second.start) >= RELAY_GRANT_WINDOW_MS; });
}

}  // namespace bm
