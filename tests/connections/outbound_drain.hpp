#pragma once
// What a connection's outbound queue holds, for tests that drive handlers without sockets.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "connections/live.hpp"

namespace bm::test {

// Takes the oldest waiting message, parsed back from the text the client would receive.
inline std::optional<Json> pop_json(OutboundReceiver& receiver) {
    auto m = receiver.try_pop();
    if (!m) return std::nullopt;
    auto parsed = parse_json(*m->text);
    if (!parsed) return Json("unparsable outbound text: " + *m->text);
    return std::move(*parsed);
}

// Takes every waiting message, oldest first.
inline std::vector<Json> drain(OutboundReceiver& receiver) {
    std::vector<Json> out;
    while (auto m = pop_json(receiver)) out.push_back(std::move(*m));
    return out;
}

// The "type" of every waiting message, oldest first; the messages are taken.
inline std::vector<std::string> drain_types(OutboundReceiver& receiver) {
    std::vector<std::string> out;
    for (const Json& m : drain(receiver)) out.push_back(m["type"]);
    return out;
}

}  // namespace bm::test
