/*
 * Tests build_snapshot, which turns a community document into the view one member receives, and
 * push_snapshots, which sends such views to live connections. build_snapshot takes the document,
 * the connected member ids, the viewer, whether the connection has the capability for the full
 * form, and the time that status expiries are judged against. push_snapshots counts the live
 * entries as online, drops closed ones, skips viewers the access gate refuses, and marks a
 * connection closed when its queue is full. The last test checks that sharing buffers still gives
 * each viewer exactly its own snapshot's bytes.
 */
#include "server/snapshot.hpp"

#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "connections/outbound_drain.hpp"

namespace bm {
namespace {

// Every call receives this as the current time; Alice's status expires exactly at it and Bob's at
// one more.
constexpr std::int64_t kNow = 1'700'000'000'000;
// Id of the role at position 0, which grants viewChannel and sendMessages and which the secret
// room's overwrite denies viewing.
const char* const kEveryone = "00000000-0000-4000-8000-000000000000";
const char* const kGeneral = "11111111-1111-4111-8111-111111111111";
const char* const kSecret = "22222222-2222-4222-8222-222222222222";

// Besides what a snapshot shows, the fixture holds setupHash, events, audit and access, none of
// which may reach the output. The mod role lists manageRooms twice, and only Bob holds it.
Json fixture_document() {
    return Json{
        {"id", "community-1"},
        {"name", "Brindle"},
        {"ownerId", "bm_owner"},
        {"setupHash", "never-sent"},
        {"events", Json::array({Json{{"id", "e"}}})},
        {"audit", Json::array()},
        {"access", Json{{"passwordHash", ""}, {"revision", 0}, {"approved", Json::object()}}},
        {"members", Json::array({
            Json{{"id", "bm_owner"}, {"name", "Owner"}, {"availability", "online"}, {"statusText", ""},
                 {"statusExpiresAt", nullptr}, {"roleIds", Json::array()}},
            Json{{"id", "bm_alice"}, {"name", "Alice"}, {"availability", "invisible"}, {"statusText", "away"},
                 {"statusExpiresAt", kNow}, {"roleIds", Json::array()}},
            Json{{"id", "bm_bob"}, {"name", "Bob"}, {"availability", "dnd"}, {"statusText", "lunch"},
                 {"statusExpiresAt", kNow + 1}, {"roleIds", Json::array({"role-mod"})}},
        })},
        {"roles", Json::array({
            Json{{"id", kEveryone}, {"name", "@everyone"}, {"color", nullptr},
                 {"permissions", Json::array({"viewChannel", "sendMessages"})}, {"position", 0}},
            Json{{"id", "role-mod"}, {"name", "Mods"}, {"color", "#fff"},
                 {"permissions", Json::array({"manageRooms", "sendMessages", "manageRoles", "manageRooms"})},
                 {"position", 1}},
        })},
        {"rooms", Json::array({
            Json{{"id", kGeneral}, {"name", "general"}, {"type", "chat"}, {"overwrites", Json::array()}},
            Json{{"id", kSecret}, {"name", "secret"}, {"type", "chat"},
                 {"overwrites", Json::array({Json{{"type", "role"}, {"targetId", kEveryone},
                                                  {"allow", Json::array()},
                                                  {"deny", Json::array({"viewChannel"})}}})}},
        })},
    };
}

// Returns a shared static null value when no member has the id, so a missing member compares as
// null.
const Json& member_in(const Json& body, const std::string& id) {
    for (const Json& m : body["members"]) {
        if (m["id"] == id) return m;
    }
    static const Json none;
    return none;
}

// Keys are compared in the order items() yields, and the expected list is sorted. The fixture's
// setupHash, events, audit and access must be absent, and absent branding and expressions read as
// null images and an empty list.
TEST(BuildSnapshot, HasExactlyTheElevenKeys) {
    const Json body = build_snapshot(fixture_document(), {"bm_owner"}, "bm_owner", true, kNow);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    const std::vector<std::string> expected = {"branding", "expressions", "id", "members", "name", "onlineCount",
                                               "ownerId", "passwordProtected", "roles", "rooms",
                                               "serverPasswordSupported"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(body["branding"], (Json{{"banner", nullptr}, {"icon", nullptr}}));
    EXPECT_EQ(body["expressions"], Json::array());
    EXPECT_EQ(body["id"], "community-1");
    EXPECT_EQ(body["serverPasswordSupported"], true);
    EXPECT_EQ(body["passwordProtected"], false);
}

TEST(BuildSnapshot, MissingTopLevelValuesReadAsDefaults) {
    // With an empty document and no connections, the scalars read as null, the lists as empty
    // arrays and the online count as 0.
    const Json body = build_snapshot(Json::object(), {}, "bm_x", true, kNow);
    EXPECT_EQ(body["id"], nullptr);
    EXPECT_EQ(body["name"], nullptr);
    EXPECT_EQ(body["ownerId"], nullptr);
    EXPECT_EQ(body["members"], Json::array());
    EXPECT_EQ(body["rooms"], Json::array());
    EXPECT_EQ(body["roles"], Json::array());
    EXPECT_EQ(body["onlineCount"], 0);

    // Present values are copied whatever their kind.
    Json doc = Json{{"branding", "odd"}, {"expressions", nullptr}, {"roles", "not a list"}};
    const Json odd = build_snapshot(doc, {}, "bm_x", false, kNow);
    EXPECT_EQ(odd["branding"], "odd");
    EXPECT_EQ(odd["expressions"], nullptr);
    // Roles are still read as a list, so a non-array value yields an empty array instead of being
    // copied like branding and expressions.
    EXPECT_EQ(odd["roles"], Json::array());
}

// Only a non-empty string hash makes the community protected. An empty string, a number, a missing
// key, or an access value that is not an object all read as unprotected.
TEST(BuildSnapshot, PasswordProtectedNeedsANonEmptyHash) {
    struct Case { Json access; bool expected; };
    const Case cases[] = {
        {Json{{"passwordHash", "$argon2id$x"}}, true},
        {Json{{"passwordHash", ""}}, false},
        {Json{{"passwordHash", 5}}, false},
        {Json::object(), false},
        {Json("text"), false},
    };
    for (const auto& c : cases) {
        Json doc = fixture_document();
        doc["access"] = c.access;
        EXPECT_EQ(build_snapshot(doc, {}, "bm_owner", true, kNow)["passwordProtected"], c.expected)
            << c.access.dump();
    }
}

TEST(BuildSnapshot, RoomsFollowTheViewersViewPermission) {
    const Json doc = fixture_document();
    const Json owner = build_snapshot(doc, {}, "bm_owner", true, kNow);
    ASSERT_EQ(owner["rooms"].size(), 2u);
    const Json bob = build_snapshot(doc, {}, "bm_bob", true, kNow);
    // Bob's role grants manageRooms but not viewChannel, so the secret room's deny on the
    // @everyone role keeps him out while the owner sees both rooms.
    ASSERT_EQ(bob["rooms"].size(), 1u);
    EXPECT_EQ(bob["rooms"][0]["id"], kGeneral);
    EXPECT_TRUE(bob["rooms"][0].contains("overwrites"));
    // A viewer who is not a member sees no room at all.
    EXPECT_EQ(build_snapshot(doc, {}, "bm_stranger", true, kNow)["rooms"], Json::array());
}

TEST(BuildSnapshot, PresenceAndInvisibility) {
    const Json doc = fixture_document();
    const ConnectedSet connected = {"bm_alice", "bm_bob"};
    // Alice is invisible: others see "online" availability yet online false; she sees herself as invisible.
    const Json seen_by_bob = build_snapshot(doc, connected, "bm_bob", true, kNow);
    EXPECT_EQ(member_in(seen_by_bob, "bm_alice")["availability"], "online");
    EXPECT_EQ(member_in(seen_by_bob, "bm_alice")["online"], false);
    EXPECT_EQ(member_in(seen_by_bob, "bm_bob")["online"], true);
    EXPECT_EQ(member_in(seen_by_bob, "bm_owner")["online"], false);
    // The count is 2 because both connected members count, Alice included although her entry shows
    // online false.
    EXPECT_EQ(seen_by_bob["onlineCount"], 2);

    const Json seen_by_alice = build_snapshot(doc, connected, "bm_alice", true, kNow);
    EXPECT_EQ(member_in(seen_by_alice, "bm_alice")["availability"], "invisible");
    EXPECT_EQ(member_in(seen_by_alice, "bm_alice")["online"], false);
    // Others' availability that is not "invisible" is untouched.
    EXPECT_EQ(member_in(seen_by_alice, "bm_bob")["availability"], "dnd");
}

TEST(BuildSnapshot, ExpiredStatusTextIsBlankedOnlyInTheCopy) {
    const Json doc = fixture_document();
    // A status is blanked when its integer expiry is at or before the given time; only the
    // returned copy changes.
    const Json body = build_snapshot(doc, {}, "bm_owner", true, kNow);
    EXPECT_EQ(member_in(body, "bm_alice")["statusText"], "");   // expires exactly now
    EXPECT_EQ(member_in(body, "bm_bob")["statusText"], "lunch");  // one millisecond later
    EXPECT_EQ(doc["members"][1]["statusText"], "away");

    struct Case { Json expires; bool blanked; };
    // Signed and unsigned integers at or below the time blank the text, -1 included. Null, the
    // fractional 1.0, the text "0" and the largest uint64, which lies after the time, leave it as
    // is.
    const Case cases[] = {
        {Json(kNow - 5), true},
        {Json(static_cast<std::uint64_t>(kNow)), true},
        {Json(nullptr), false},
        {Json(1.0), false},
        {Json("0"), false},
        {Json(std::numeric_limits<std::uint64_t>::max()), false},
        {Json(-1), true},
    };
    for (const auto& c : cases) {
        Json d = fixture_document();
        d["members"][2]["statusExpiresAt"] = c.expires;
        const Json b = build_snapshot(d, {}, "bm_owner", true, kNow);
        EXPECT_EQ(member_in(b, "bm_bob")["statusText"], c.blanked ? "" : "lunch") << c.expires.dump();
    }
    // A member without statusText gets the key once the expiry has passed.
    Json d = fixture_document();
    d["members"][2].erase("statusText");
    d["members"][2]["statusExpiresAt"] = 0;
    EXPECT_EQ(member_in(build_snapshot(d, {}, "bm_owner", true, kNow), "bm_bob")["statusText"], "");
}

// Without the capability, members lose availability and their status fields but keep online and
// roleIds, and rooms drop their overwrites. Roles become legacy summaries: @everyone disappears,
// color and position go, and sendMessages is removed while both manageRooms entries stay, so
// entries are filtered but not deduplicated.
TEST(BuildSnapshot, ReducedFormWithoutTheCapability) {
    const Json doc = fixture_document();
    const Json body = build_snapshot(doc, {"bm_alice"}, "bm_owner", false, kNow);
    for (const Json& m : body["members"]) {
        EXPECT_FALSE(m.contains("availability"));
        EXPECT_FALSE(m.contains("statusText"));
        EXPECT_FALSE(m.contains("statusExpiresAt"));
        EXPECT_TRUE(m.contains("online"));
        EXPECT_TRUE(m.contains("roleIds"));
    }
    for (const Json& r : body["rooms"]) EXPECT_FALSE(r.contains("overwrites"));
    EXPECT_EQ(body["roles"], Json::array({Json{{"id", "role-mod"},
                                               {"name", "Mods"},
                                               {"permissions", {"manageRooms", "manageRoles", "manageRooms"}}}}));
}

// The list holds @everyone, sixty other roles and a second copy of @everyone at index 10, 62
// entries in all. The summaries skip both copies and stop at 50, r0 through r49. A permissions
// value that is not a list becomes an empty array.
TEST(LegacyRoleSummaries, FiftyRolesBesideEveryone) {
    std::vector<Json> roles;
    roles.push_back(Json{{"id", kEveryone}, {"name", "@everyone"}, {"permissions", {"manageRoles"}}});
    for (int i = 0; i < 60; ++i) {
        roles.push_back(Json{{"id", "r" + std::to_string(i)}, {"name", "n"}, {"permissions", "not a list"}});
    }
    // @everyone in the middle does not count toward the limit either.
    roles.insert(roles.begin() + 10, roles.front());
    const Json summaries = legacy_role_summaries(roles);
    ASSERT_EQ(summaries.size(), 50u);
    EXPECT_EQ(summaries[0]["id"], "r0");
    EXPECT_EQ(summaries[49]["id"], "r49");
    EXPECT_EQ(summaries[0]["permissions"], Json::array());

    Json doc = fixture_document();
    doc["roles"] = roles;
    // The full form keeps all 62 roles, both @everyone copies included, while the legacy form is
    // capped at 50.
    EXPECT_EQ(build_snapshot(doc, {}, "bm_owner", true, kNow)["roles"].size(), 62u);
    EXPECT_EQ(build_snapshot(doc, {}, "bm_owner", false, kNow)["roles"].size(), 50u);
    // Missing id and name read as null.
    EXPECT_EQ(legacy_role_summaries(std::vector<Json>{Json::object()}),
              Json::array({Json{{"id", nullptr}, {"name", nullptr}, {"permissions", Json::array()}}}));
}

// What a test keeps of a registered connection: its id, the receiving end of its outbound queue,
// and the closed flag shared with the live entry.
struct Viewer {
    ConnectionId id;
    OutboundReceiver receiver;
    ClosedFlag closed;
};

// Registers a connection whose member object holds only the id, with a queue of the given
// capacity. The sender goes into the live entry and the receiver back to the test, so the test can
// read what push_snapshots sends.
Viewer add_viewer(LiveConnections& live, const std::string& member, bool v2, std::size_t capacity = 8) {
    auto [sender, receiver] = make_outbound_queue(capacity);
    Viewer v{new_connection_id(), std::move(receiver), new_closed_flag()};
    live.emplace(v.id, ConnectionEntry{Json{{"id", member}}, sender, v.closed, v2});
    return v;
}

TEST(PushSnapshots, PrunesClosedEntriesButCountsThemOnline) {
    Json doc = fixture_document();
    LiveConnections live;
    Viewer owner = add_viewer(live, "bm_owner", true);
    Viewer bob1 = add_viewer(live, "bm_bob", false);
    Viewer bob2 = add_viewer(live, "bm_bob", true);
    Viewer alice = add_viewer(live, "bm_alice", true);
    alice.closed->store(true);
    Viewer gone = add_viewer(live, "bm_carol", true);
    gone.receiver.close();

    // Of five entries, Alice's flag is set and Carol's receiver is closed, so both are dropped and
    // three remain. The online count still includes them, being taken from the entries as they
    // stood before pruning, and Bob's two connections count once.
    push_snapshots(doc, live, kNow);
    EXPECT_EQ(live.size(), 3u);
    EXPECT_FALSE(live.contains(alice.id));
    EXPECT_FALSE(live.contains(gone.id));
    // Alice's entry is dropped without anything being queued to it.
    EXPECT_EQ(alice.receiver.size(), 0u);

    auto message = test::pop_json(owner.receiver);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ((*message)["type"], "snapshot");
    // owner, bob (two connections, one member), alice (pruned), carol: four distinct members.
    EXPECT_EQ((*message)["snapshot"]["onlineCount"], 4);
    const ConnectedSet before_pruning = {"bm_owner", "bm_bob", "bm_alice", "bm_carol"};
    // The owner's snapshot equals one built directly from the unpruned set, so pruning does not
    // change what the same broadcast reports.
    EXPECT_EQ((*message)["snapshot"], build_snapshot(doc, before_pruning, "bm_owner", true, kNow));
    const auto reduced = test::pop_json(bob1.receiver);
    ASSERT_TRUE(reduced.has_value());
    // Bob's legacy connection gets the reduced form and his capable one the full form, so the
    // capability is read per connection, not per member.
    EXPECT_FALSE((*reduced)["snapshot"]["members"][0].contains("availability"));
    const auto full = test::pop_json(bob2.receiver);
    ASSERT_TRUE(full.has_value());
    EXPECT_TRUE((*full)["snapshot"]["members"][0].contains("availability"));
}

TEST(PushSnapshots, AccessGateAndFullQueues) {
    Json doc = fixture_document();
    // With a password set, only Bob is approved. The owner is absent from the approved map yet is
    // still sent to, which is what finds his one-slot queue full.
    doc["access"] = Json{{"passwordHash", "$argon2id$set"}, {"approved", Json{{"bm_bob", true}}}};
    LiveConnections live;
    Viewer owner = add_viewer(live, "bm_owner", true, 1);
    // Filling the single slot before the broadcast makes its push find the queue full.
    ASSERT_EQ(live.at(owner.id).outbound.push(Json("filler")), PushOutcome::pushed);
    Viewer bob = add_viewer(live, "bm_bob", true);
    Viewer alice = add_viewer(live, "bm_alice", true);

    push_snapshots(doc, live, kNow);
    // Alice is not approved: nothing is sent, yet her entry stays.
    EXPECT_TRUE(live.contains(alice.id));
    EXPECT_EQ(alice.receiver.size(), 0u);
    // The owner's full queue marks the connection closed; the others still get theirs.
    EXPECT_TRUE(owner.closed->load());
    EXPECT_EQ(bob.receiver.size(), 1u);
    // The next broadcast removes the marked entry; its snapshot replaces Bob's unsent one.
    push_snapshots(doc, live, kNow);
    EXPECT_FALSE(live.contains(owner.id));
    // Bob's queue holds one message after the second broadcast, not two.
    EXPECT_EQ(bob.receiver.size(), 1u);
}

// Views are shared within a broadcast, so every viewer's bytes must still be exactly those of a snapshot built
// for that viewer alone: a table of viewers that differ in each thing a snapshot depends on.
TEST(PushSnapshots, EveryViewerGetsTheBytesOfItsOwnSnapshot) {
    Json doc = fixture_document();
    // Carol may see no room at all; Dana is a second invisible member; Erin holds the moderator role.
    doc["members"].push_back(Json{{"id", "bm_carol"}, {"name", "Carol"}, {"roleIds", Json::array()}});
    doc["members"].push_back(Json{{"id", "bm_dana"}, {"name", "Dana"}, {"availability", "invisible"},
                                  {"statusText", "hidden"}, {"statusExpiresAt", nullptr},
                                  {"roleIds", Json::array()}});
    doc["members"].push_back(Json{{"id", "bm_erin"}, {"name", "Erin"}, {"roleIds", Json::array({"role-mod"})}});
    // Gus and Hal hold the same roles, but an overwrite lets Gus alone into the secret room.
    doc["members"].push_back(Json{{"id", "bm_gus"}, {"name", "Gus"}, {"roleIds", Json::array()}});
    doc["members"].push_back(Json{{"id", "bm_hal"}, {"name", "Hal"}, {"roleIds", Json::array()}});
    // Gus's member overwrite allows viewChannel in the secret room, so his room list matches the
    // owner's while Hal's does not. Carol's member deny on general leaves her no room at all.
    doc["rooms"][1]["overwrites"].push_back(Json{{"type", "member"}, {"targetId", "bm_gus"},
                                                 {"allow", Json::array({"viewChannel"})}, {"deny", Json::array()}});
    doc["rooms"][0]["overwrites"].push_back(Json{{"type", "member"}, {"targetId", "bm_carol"},
                                                 {"allow", Json::array()}, {"deny", Json::array({"viewChannel"})}});
    // Moderators may see the secret room.
    doc["rooms"][1]["overwrites"].push_back(Json{{"type", "role"}, {"targetId", "role-mod"},
                                                 {"allow", Json::array({"viewChannel"})}, {"deny", Json::array()}});

    struct Case {
        const char* member;
        bool v2;
    };
    const Case cases[] = {
        {"bm_owner", true},  {"bm_owner", false},   // owner, capability on and off
        {"bm_alice", true},  {"bm_alice", false},   // invisible member
        {"bm_dana", true},                         // another invisible member
        {"bm_bob", true},    {"bm_bob", true},      // one member on two sockets
        {"bm_bob", false},   {"bm_erin", true},     // same rooms as the owner, but not the owner
        {"bm_carol", true},  {"bm_carol", false},   // member without a room
        {"bm_nobody", true},                       // a connection whose member has no record
        {"bm_gus", true},    {"bm_hal", true},      // same roles, one named by an overwrite
    };
    LiveConnections live;
    std::vector<Viewer> viewers;
    ConnectedSet connected;
    // The connected set is built from every case, bm_nobody included, so each expected snapshot
    // uses the same set the broadcast derives from its live entries.
    for (const Case& c : cases) {
        viewers.push_back(add_viewer(live, c.member, c.v2));
        connected.emplace(c.member);
    }
    push_snapshots(doc, live, kNow);

    // Keys pair the member with "+" for the capability and "-" without it. Bob's two capable
    // sockets share one key, so the second overwrites the first.
    std::map<std::string, const std::string*> buffer_of;  // member and capability -> the buffer received
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].member) + (cases[i].v2 ? " v2" : " legacy"));
        auto message = viewers[i].receiver.try_pop();
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->kind, MessageKind::snapshot);
        // Rebuilding the message around a snapshot made for this viewer alone and dumping it
        // compactly gives the exact bytes the connection must have received.
        const Json alone{{"snapshot", build_snapshot(doc, connected, cases[i].member, cases[i].v2, kNow)},
                         {"type", "snapshot"}};
        EXPECT_EQ(*message->text, dump_compact(alone));
        // The buffer's address is kept so the checks below can tell one shared buffer from
        // separate buffers with equal content.
        buffer_of[std::string(cases[i].member) + (cases[i].v2 ? "+" : "-")] = message->text.get();
    }
    // Views that cannot differ were built once; views that do differ were not merged.
    EXPECT_EQ(buffer_of["bm_bob+"], buffer_of["bm_erin+"]);
    EXPECT_EQ(buffer_of["bm_bob+"], buffer_of["bm_owner+"]);
    EXPECT_NE(buffer_of["bm_bob+"], buffer_of["bm_carol+"]);
    EXPECT_NE(buffer_of["bm_alice+"], buffer_of["bm_dana+"]);
    EXPECT_NE(buffer_of["bm_bob+"], buffer_of["bm_bob-"]);
    EXPECT_EQ(buffer_of["bm_carol+"], buffer_of["bm_nobody+"]);
    EXPECT_NE(buffer_of["bm_gus+"], buffer_of["bm_hal+"]);
    EXPECT_EQ(buffer_of["bm_gus+"], buffer_of["bm_owner+"]);
}

}  // namespace
}  // namespace bm
