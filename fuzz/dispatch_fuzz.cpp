// One socket command through the dispatcher, on a small community, by one of its members (first byte), the
// command being the rest. Besides not crashing: the events index kept across the command equals a full scan,
// and an actor never gains a permission (community-wide or in a room that existed before) nor ownership
// through their own command, except by claiming or accepting ownership. A command whose catalogue row names the
// keys it alters changes no other key (the history collections it may only append to).
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "domain/command.hpp"
#include "domain/dispatch.hpp"
#include "domain/event_index.hpp"
#include "domain/event_log.hpp"
#include "roles/permissions.hpp"
#include "roles/role_rules.hpp"

namespace {

// The owner; Alice created the general room; Carol moderates; Dave may not write in general, Eve not see it;
// Mia manages roles, Rob manages rooms, both below the moderators.
const bm::Json& community() {
    static const bm::Json d = bm::Json::parse(R"({
      "id": "9d2b7c1e-5f4a-4b3c-8d2e-1f0a9b8c7d6e", "name": "Brindle", "ownerId": "bm_owner", "setupHash": null,
      "members": [
        {"id": "bm_alice", "name": "Alice", "roleIds": []},
        {"id": "bm_carol", "name": "Carol", "roleIds": ["aaaaaaaa-0000-4000-8000-000000000001"]},
        {"id": "bm_dave", "name": "Dave", "roleIds": []},
        {"id": "bm_eve", "name": "Eve", "roleIds": []},
        {"id": "bm_mia", "name": "Mia", "roleIds": ["aaaaaaaa-0000-4000-8000-000000000002"]},
        {"id": "bm_rob", "name": "Rob", "roleIds": ["aaaaaaaa-0000-4000-8000-000000000003"]}
      ],
      "roles": [
        {"id": "00000000-0000-4000-8000-000000000000", "name": "@everyone", "color": "#99aab5",
         "permissions": ["viewChannel", "sendMessages", "connect"], "position": 0},
        {"id": "aaaaaaaa-0000-4000-8000-000000000001", "name": "mod", "color": "#99aab5",
         "permissions": ["pinMessages", "deleteMessages"], "position": 3},
        {"id": "aaaaaaaa-0000-4000-8000-000000000002", "name": "roles", "color": "#99aab5",
         "permissions": ["manageRoles"], "position": 2},
        {"id": "aaaaaaaa-0000-4000-8000-000000000003", "name": "rooms", "color": "#99aab5",
         "permissions": ["manageRooms"], "position": 1}
      ],
      "rooms": [
        {"id": "a1111111-1111-4111-8111-111111111111", "name": "general", "type": "chat",
         "creatorId": "bm_alice", "topic": "",
         "overwrites": [
           {"type": "member", "targetId": "bm_dave", "allow": [], "deny": ["sendMessages"]},
           {"type": "member", "targetId": "bm_eve", "allow": [], "deny": ["viewChannel"]},
           {"type": "role", "targetId": "aaaaaaaa-0000-4000-8000-000000000002", "allow": [], "deny": ["pinMessages"]}
         ]},
        {"id": "22222222-2222-4222-8222-222222222222", "name": "lounge", "type": "call",
         "creatorId": "bm_owner", "topic": ""}
      ],
      "events": [
        {"type": "envelope", "id": "e0000000-0000-4000-8000-000000000001", "roomId": "a1111111-1111-4111-8111-111111111111",
         "kind": "init", "data": "QUJD", "senderId": "bm_alice", "sequence": 1, "createdAt": "2025-03-04T05:06:07.089Z"},
        {"type": "envelope", "id": "e0000000-0000-4000-8000-000000000002", "roomId": "a1111111-1111-4111-8111-111111111111",
         "kind": "join", "data": "QUJD", "senderId": "bm_carol", "sequence": 2, "createdAt": "2025-03-04T05:06:07.089Z"},
        {"type": "envelope", "id": "e0000000-0000-4000-8000-000000000003", "roomId": "a1111111-1111-4111-8111-111111111111",
         "kind": "commit", "data": "QUJD", "senderId": "bm_alice", "targetId": "bm_carol", "welcome": "QUJD",
         "sequence": 3, "createdAt": "2025-03-04T05:06:07.089Z"},
        {"type": "envelope", "id": "e0000000-0000-4000-8000-000000000004", "roomId": "a1111111-1111-4111-8111-111111111111",
         "kind": "message", "data": "QUJD", "senderId": "bm_carol", "sequence": 4, "createdAt": "2025-03-04T05:06:07.089Z"}
      ],
      "audit": [],
      "transfer": {"toMemberId": "bm_alice", "expiresAt": "2030-01-01T00:00:00.000Z"}
    })");
    return d;
}

constexpr std::array<const char*, 8> kActors = {"bm_owner", "bm_alice", "bm_carol", "bm_dave",
                                                "bm_eve",   "bm_mia",   "bm_rob",   "bm_nobody"};

class CountingIds : public bm::IdSource {
public:
    std::string new_id() override {
        std::string tail = std::to_string(++count_);
        return "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
    }

private:
    int count_ = 0;
};

// Every (permission, room) the actor holds; room "" is community-wide.
std::vector<std::string> held(const bm::Json& doc, std::string_view actor, const std::vector<std::string>& rooms) {
    std::vector<std::string> out;
    for (auto p : bm::PERMISSION_NAMES) {
        if (bm::has_permission(doc, actor, p)) out.push_back(std::string(p) + "@");
        for (const auto& r : rooms)
            if (bm::has_permission(doc, actor, p, r)) out.push_back(std::string(p) + "@" + r);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view actor = kActors[data[0] % kActors.size()];
    auto command = bm::parse_json(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (!command) return 0;

    bm::Json doc = community();
    std::vector<std::string> rooms;
    for (const auto& r : doc["rooms"]) rooms.push_back(r["id"].get<std::string>());
    const auto before = held(doc, actor, rooms);
    const bm::Json owner_before = doc["ownerId"];

    bm::ManualClock clock;
    clock.set_unix_millis(1741064767089);
    CountingIds ids;
    // The events are held as text apart from the document, as the store holds them, and read through an index
    // of them as they were; afterwards the index, brought up to date the way the store does it, must equal one
    // made by a full scan.
    bm::EventLog log = bm::EventLog::from_array(doc["events"]);
    doc["events"] = bm::Json::array();
    const bm::Json lent = doc;
    bm::EventIndex index = bm::EventIndex::build(log);
    bm::DispatchEnv env{clock, ids, index, log};
    auto result = bm::dispatch_command(doc, actor, *command, env);
    if (!result) return 0;
    if (!doc["events"].is_array() || !doc["events"].empty()) {
        std::fprintf(stderr, "a command put events into the document\n");
        std::abort();
    }
    if (!bm::json_equal(bm::Json::parse("[" + std::string(log.joined()) + "]"), log.to_array())) {
        std::fprintf(stderr, "the log's text differs from its entries\n");
        std::abort();
    }
    const bool appends = bm::command_info(bm::client_command_type(*command)).appends_history;
    if (appends) {
        index.catch_up(log);
    } else {
        index = bm::EventIndex::build(log);
    }
    if (!(index == bm::EventIndex::build(log))) {
        std::fprintf(stderr, "events index differs from a full scan\n");
        std::abort();
    }

    // The batch's working copy lends every other key to the command: an edit there would escape its undo.
    const bm::CommandInfo& info = bm::command_info(bm::client_command_type(*command));
    if (!info.alters.empty()) {
        const auto alters = [&](const std::string& key) {
            for (std::string_view k : info.alters)
                if (k == key) return true;
            return false;
        };
        const auto& was = lent.get_ref<const bm::Json::object_t&>();
        const auto& now = doc.get_ref<const bm::Json::object_t&>();
        for (const auto& [key, value] : was) {
            if (alters(key)) continue;
            auto found = now.find(key);
            bool kept = found != now.end();
            if (kept && key == "audit" && value.is_array() && found->second.is_array()) {
                kept = found->second.size() >= value.size();
                for (std::size_t i = 0; kept && i < value.size(); ++i) kept = bm::json_equal(value[i], found->second[i]);
            } else if (kept) {
                kept = bm::json_equal(value, found->second);
            }
            if (!kept) {
                std::fprintf(stderr, "%s changed \"%s\", which its row does not name\n", std::string(info.name).c_str(),
                             key.c_str());
                std::abort();
            }
        }
        for (const auto& [key, value] : now) {
            if (!alters(key) && !was.contains(key)) {
                std::fprintf(stderr, "%s added \"%s\", which its row does not name\n", std::string(info.name).c_str(),
                             key.c_str());
                std::abort();
            }
        }
    }

    const auto* type = bm::find_field(*command, "type");
    const bool may_gain = type && type->is_string() && (*type == "claim" || *type == "acceptOwnership");
    if (may_gain) return 0;
    if (doc["ownerId"] != owner_before && doc["ownerId"] == actor) {
        std::fprintf(stderr, "%s became owner\n", std::string(actor).c_str());
        std::abort();
    }
    std::vector<std::string> still;  // rooms that survived the command
    for (const auto& r : rooms)
        if (bm::find_room(doc["rooms"].get_ref<const bm::Json::array_t&>(), r)) still.push_back(r);
    const auto after = held(doc, actor, still);
    for (const auto& h : after) {
        bool had = false;
        for (const auto& b : before) had = had || b == h;
        if (!had) {
            std::fprintf(stderr, "%s gained %s\n", std::string(actor).c_str(), h.c_str());
            std::abort();
        }
    }
    return 0;
}
