#pragma once
// The event fan-out: the envelopes of a batch's saved events, each to every admitted connection whose member may
// view the event's room, in the batch's order and under the state lock.
#include <span>

#include "common/json.hpp"

namespace bm {

struct ServerState;

void fan_out_events(ServerState& state, std::span<const Json* const> events);

}  // namespace bm
