#pragma once
// Shared by the dispatcher, envelope and message-action tests: a small community, a fixed clock and
// predictable room ids.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "domain/dispatch.hpp"

namespace bm::testing {

// 2025-03-04T05:06:07.089Z
inline constexpr std::uint64_t kNowMillis = 1741064767089;
inline constexpr const char* kNowText = "2025-03-04T05:06:07.089Z";

inline constexpr const char* kOwner = "bm_owner";
inline constexpr const char* kAlice = "bm_alice";
inline constexpr const char* kBob = "bm_bob";
inline constexpr const char* kCarol = "bm_carol";  // moderator: pins and deletes
inline constexpr const char* kDave = "bm_dave";    // may not write in the general room
inline constexpr const char* kEve = "bm_eve";      // cannot see the general room

inline constexpr const char* kGeneral = "a1111111-1111-4111-8111-111111111111";  // chat, created by Alice
inline constexpr const char* kLounge = "22222222-2222-4222-8222-222222222222";   // call room
inline constexpr const char* kNotes = "33333333-3333-4333-8333-333333333333";    // chat, created by the owner

// Predictable lower-case version-4 ids: ...-000000000001, ...-000000000002, ...
class CountingIds : public IdSource {
public:
    std::string new_id() override {
        ++count_;
        std::string tail = std::to_string(count_);
        return "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
    }

private:
    int count_ = 0;
};

inline Json parse(std::string_view text) { return Json::parse(text); }

// Owner without a member record; @everyone may see, write and connect; "mod" pins and deletes; Dave is
// denied writing in the general room; Eve is denied seeing it.
inline Json community() {
    return parse(R"({
      "id": "9d2b7c1e-5f4a-4b3c-8d2e-1f0a9b8c7d6e",
      "name": "Brindle",
      "ownerId": "bm_owner",
      "setupHash": null,
      "members": [
        {"id": "bm_alice", "name": "Alice", "roleIds": []},
        {"id": "bm_bob", "name": "Bob", "roleIds": []},
        {"id": "bm_carol", "name": "Carol", "roleIds": ["aaaaaaaa-0000-4000-8000-000000000001"]},
        {"id": "bm_dave", "name": "Dave", "roleIds": []},
        {"id": "bm_eve", "name": "Eve", "roleIds": []}
      ],
      "roles": [
        {"id": "00000000-0000-4000-8000-000000000000", "name": "@everyone", "color": "#99aab5",
         "permissions": ["viewChannel", "sendMessages", "connect"], "position": 0},
        {"id": "aaaaaaaa-0000-4000-8000-000000000001", "name": "mod", "color": "#99aab5",
         "permissions": ["pinMessages", "deleteMessages"], "position": 1}
      ],
      "rooms": [
        {"id": "a1111111-1111-4111-8111-111111111111", "name": "general", "type": "chat",
         "creatorId": "bm_alice", "topic": "",
         "overwrites": [
           {"type": "member", "targetId": "bm_dave", "allow": [], "deny": ["sendMessages"]},
           {"type": "member", "targetId": "bm_eve", "allow": [], "deny": ["viewChannel"]}
         ]},
        {"id": "22222222-2222-4222-8222-222222222222", "name": "lounge", "type": "call",
         "creatorId": "bm_owner", "topic": ""},
        {"id": "33333333-3333-4333-8333-333333333333", "name": "notes", "type": "chat",
         "creatorId": "bm_owner", "topic": ""}
      ],
      "events": [],
      "audit": []
    })");
}

// The clock and ids every command of a test uses, and the stored events, held apart from the document as the
// store holds them (the document's `events` stays an empty stand-in).
struct CommandEnv {
    ManualClock clock;
    CountingIds ids;
    EventLog log;
    EventIndex index;  // describes the log's first entries; the rules look at the others one by one
    DispatchEnv env{clock, ids, index, log};

    CommandEnv() { clock.set_unix_millis(kNowMillis); }
    CommandEnv(const CommandEnv&) = delete;
    CommandEnv& operator=(const CommandEnv&) = delete;

    // The last stored event.
    Json last_event() const { return log.entry_at(log.size() - 1); }
};

}  // namespace bm::testing
