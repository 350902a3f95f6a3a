#pragma once
// The relay settings, read once at start-up and read-only afterwards: static ICE servers, an own TURN relay with
// its shared secret, a hosted TURN key service.
#include "common/failure.hpp"
#include "common/json.hpp"

namespace bm {

struct IceSettings {};

// Reads the relay keys of the configuration and the relay environment variables. Until relays are supported
// every configuration yields the empty settings.
inline Result<IceSettings> load_ice_settings(const Json& /*config*/) { return IceSettings{}; }

}  // namespace bm
