#pragma once
// What a connection's outbound queue holds, for tests that drive handlers without sockets.
#include <string>
#include <vector>

#include "common/json.hpp"
#include "connections/live.hpp"

namespace bm::test {

// Takes every waiting message, oldest first.
inline std::vector<Json> drain(OutboundReceiver& receiver) {
    std::vector<Json> out;
    while (auto m = receiver.try_pop()) out.push_back(std::move(*m));
    return out;
}

// The "type" of every waiting message, oldest first; the messages are taken.
inline std::vector<std::string> drain_types(OutboundReceiver& receiver) {
    std::vector<std::string> out;
    for (const Json& m : drain(receiver)) out.push_back(m["type"]);
    return out;
}

}  // namespace bm::test
