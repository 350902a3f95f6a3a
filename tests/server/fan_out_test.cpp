/*
 * Checks that the per-member views and the event fan-out give, for every member and room, the same
 * answer as a direct lookup of community access plus the viewChannel permission. One community
 * document with varied members, roles, overwrites and a duplicated room id is put through each
 * change in kChanges. MemberViews is compared room by room with has_permission. fan_out_events is
 * run on a ServerState holding one outbound queue per connection, two for Alice. The drained
 * queues must list, in order, the events sees_by_lookup admits. A change comes between two
 * batches, so each batch must read the document as it stands then.
 */
#include "server/fan_out.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/access.hpp"
#include "access/member_views.hpp"
#include "connections/outbound_drain.hpp"
#include "roles/permissions.hpp"
#include "server/app_state.hpp"

namespace bm {
namespace {

// These fixed ids let overwrites name the @everyone role and the rooms. kNowhere matches no room,
// so events sent to it reach no one.
constexpr const char* kEveryone = "00000000-0000-4000-8000-000000000000";
constexpr const char* kGeneral = "a1111111-1111-4111-8111-111111111111";
constexpr const char* kStaff = "a2222222-2222-4222-8222-222222222222";
constexpr const char* kSecret = "a3333333-3333-4333-8333-333333333333";
constexpr const char* kNowhere = "a9999999-9999-4999-8999-999999999999";

// An overwrite gives a type ("role" or "member"), the target's id, and arrays of permissions
// allowed and denied.
Json overwrite(const char* type, const char* target, Json allow, Json deny) {
    return Json{{"type", type}, {"targetId", target}, {"allow", std::move(allow)}, {"deny", std::move(deny)}};
}

// Members alike and unlike in what permissions read: the owner, two with the staff role (one with a second role),
// two without roles, one named by overwrites, a connection without a record and one without an id. Rooms: one
// everybody sees, one only staff see, one a member overwrite opens and another closes, and a second room with the
// first one's id (permissions read the first).
Json community() {
    const Json none = Json::array();
    const Json view = Json::array({"viewChannel"});
    return Json{
        {"id", "c"},
        {"ownerId", "bm_owner"},
        {"members", Json::array({
                        Json{{"id", "bm_owner"}, {"roleIds", none}},
                        Json{{"id", "bm_alice"}, {"roleIds", {"r-staff"}}},
                        Json{{"id", "bm_dan"}, {"roleIds", {"r-staff", "r-other"}}, {"availability", "invisible"}},
                        Json{{"id", "bm_bob"}, {"roleIds", none}},
                        Json{{"id", "bm_carol"}, {"roleIds", none}},
                        Json{{"id", "bm_eve"}, {"roleIds", none}},
                    })},
        {"roles", Json::array({Json{{"id", kEveryone}, {"name", "@everyone"}, {"position", 0},
                                    {"permissions", {"viewChannel", "sendMessages"}}},
                               Json{{"id", "r-staff"}, {"name", "staff"}, {"position", 1}, {"permissions", none}},
                               Json{{"id", "r-other"}, {"name", "other"}, {"position", 2}, {"permissions", none}}})},
        {"rooms", Json::array({
                      Json{{"id", kGeneral}, {"type", "chat"}, {"overwrites", none}},
                      Json{{"id", kStaff}, {"type", "chat"},
                           {"overwrites", {overwrite("role", kEveryone, none, view),
                                           overwrite("role", "r-staff", view, none)}}},
                      Json{{"id", kSecret}, {"type", "chat"},
                           {"overwrites", {overwrite("role", kEveryone, none, view),
                                           overwrite("member", "bm_eve", view, none),
                                           overwrite("member", "bm_alice", none, view)}}},
                      Json{{"id", kGeneral}, {"type", "chat"}, {"overwrites", {overwrite("role", kEveryone, none, view)}}},
                  })},
        {"access", Json{{"passwordHash", ""}, {"approved", Json::object()}}},
    };
}

// bm_ghost has no member record and "" has no id, yet Fixture still gives each of them a
// connection.
const std::vector<std::string> kViewers = {"bm_owner", "bm_alice", "bm_dan", "bm_bob", "bm_carol",
                                           "bm_eve",   "bm_ghost", ""};

// The check the fan-out made per connection before: the access gate, then "viewChannel" of the first room with
// the event's id; an event of no room goes nowhere.
bool sees_by_lookup(const Json& document, const std::string& member, std::string_view room_id) {
    if (!has_community_access(document, member)) return false;
    // Only the first room with a matching id counts, so the second kGeneral room's deny of
    // @everyone is never read here.
    for (const Json& room : array_field(document, "rooms"))
        if (str_field(room, "id") == room_id) return has_permission(document, member, "viewChannel", room_id);
    return false;
}

// Changes of what members may see, each applied to the community above.
struct Change {
    const char* label;
    void (*apply)(Json&);
};

// The changes index by position in community(): members[1] is Alice, roles[0] is @everyone,
// roles[1] is staff, and rooms[0] is the first kGeneral room.
const Change kChanges[] = {
    {"as it stands", [](Json&) {}},
    {"a server password with two members approved",
     [](Json& d) { d["access"] = Json{{"passwordHash", "$argon2id$x"}, {"approved", {{"bm_alice", true}, {"bm_bob", true}, {"bm_dan", false}}}}; }},
    {"a server password and no approvals", [](Json& d) { d["access"]["passwordHash"] = "$argon2id$x"; }},
    {"the staff role taken from Alice", [](Json& d) { d["members"][1]["roleIds"] = Json::array(); }},
    {"@everyone may no longer view", [](Json& d) { d["roles"][0]["permissions"] = Json::array({"sendMessages"}); }},
    {"Bob denied #general by name",
     [](Json& d) { d["rooms"][0]["overwrites"].push_back(overwrite("member", "bm_bob", Json::array(), {"viewChannel"})); }},
    {"staff made administrators", [](Json& d) { d["roles"][1]["permissions"] = Json::array({"administrator"}); }},
    {"the owner gone", [](Json& d) { d.erase("ownerId"); }},
};

TEST(MemberViews, EqualTheLookupPerMemberAndRoom) {
    for (const Change& change : kChanges) {
        SCOPED_TRACE(change.label);
        Json document = community();
        change.apply(document);
        MemberViews views(document);
        const auto rooms = array_field(document, "rooms");
        for (const std::string& member : kViewers) {
            SCOPED_TRACE(member);
            const MemberView& view = views.of(member);
            EXPECT_EQ(view.access, has_community_access(document, member));
            // A second of() for the same member must return the same object, so each view is
            // worked out once and kept.
            EXPECT_EQ(&views.of(member), &view);  // worked out once
            for (std::size_t i = 0; i < rooms.size(); ++i) {
                const std::string_view room = str_field(rooms[i], "id");
                // Index 3 is the second kGeneral room. has_permission is given its id and reads
                // the first room, so sees(3) must give the same answer as sees(0).
                const bool expected =
                    has_community_access(document, member) && has_permission(document, member, "viewChannel", room);
                EXPECT_EQ(view.sees(i), expected) << i;
                // room_index maps an id to a position. With a duplicated id, its answer must agree
                // with the first-room lookup.
                EXPECT_EQ(views.room_index(room) && view.sees(*views.room_index(room)),
                          sees_by_lookup(document, member, room));
            }
        }
        EXPECT_TRUE(views.of("bm_dan").invisible);
        EXPECT_FALSE(views.of("bm_alice").invisible);
        // An id that matches no room has no index.
        EXPECT_FALSE(views.room_index(kNowhere).has_value());
    }
}

struct Fixture {
    ServerState state;
    std::map<std::string, std::vector<OutboundReceiver>> receivers;  // by member: two connections for Alice

    Fixture() {
        for (const std::string& member : kViewers) {
            // bm_alice gets two connections so the test can check that each connection of one
            // member receives the same events.
            for (int k = 0; k < (member == "bm_alice" ? 2 : 1); ++k) {
                auto [sender, receiver] = make_outbound_queue();
                state.live_connections.emplace(
                    new_connection_id(), ConnectionEntry{Json{{"id", member}}, sender, new_closed_flag(), true});
                receivers[member].push_back(std::move(receiver));
            }
        }
    }

    // The ids of the events each connection received, in order.
    std::vector<std::string> received(const std::string& member, std::size_t k = 0) {
        std::vector<std::string> ids;
        // Draining empties the receiver, so each call returns only the events that arrived since
        // the last drain.
        for (const Json& m : test::drain(receivers[member][k])) ids.push_back(m["event"]["id"].get<std::string>());
        return ids;
    }
};

Json event(const std::string& id, const char* room) { return Json{{"id", id}, {"roomId", room}, {"kind", "message"}}; }

// Two runs of envelopes in one batch with a permission change between them: each run reads the document as it
// stands then, and every connection gets exactly what the per-connection lookup gives, in order.
TEST(FanOutEvents, EachConnectionGetsWhatTheLookupGivesAcrossAPermissionChange) {
    for (const Change& change : kChanges) {
        SCOPED_TRACE(change.label);
        Fixture f;
        f.state.store.document = community();
        // e4 names no room, so no connection should receive it. e5 repeats kGeneral to check order
        // within a run.
        const std::vector<Json> first = {event("e1", kGeneral), event("e2", kStaff), event("e3", kSecret),
                                         event("e4", kNowhere), event("e5", kGeneral)};
        const std::vector<Json> second = {event("e6", kSecret), event("e7", kStaff), event("e8", kGeneral)};
        auto run = [&](const std::vector<Json>& events) {
            std::vector<const Json*> pointers;
            // fan_out_events takes pointers, and the events vector outlives the call.
            for (const Json& e : events) pointers.push_back(&e);
            fan_out_events(f.state, pointers);
        };
        auto expected = [&](const std::vector<Json>& events, const std::string& member) {
            std::vector<std::string> ids;
            for (const Json& e : events)
                if (sees_by_lookup(f.state.store.document, member, e["roomId"].get<std::string>()))
                    ids.push_back(e["id"].get<std::string>());
            return ids;
        };
        std::map<std::string, std::vector<std::string>> want;
        run(first);
        for (const std::string& member : kViewers) want[member] = expected(first, member);
        // The change is applied between the batches. want for the first batch was worked out from
        // the unchanged document, and for the second from the changed one.
        change.apply(f.state.store.document);
        run(second);
        for (const std::string& member : kViewers) {
            SCOPED_TRACE(member);
            for (const std::string& id : expected(second, member)) want[member].push_back(id);
            // Each of a member's connections must receive the same full list, in order, across
            // both batches.
            for (std::size_t k = 0; k < f.receivers[member].size(); ++k) EXPECT_EQ(f.received(member, k), want[member]);
        }
    }
}

}  // namespace
}  // namespace bm
