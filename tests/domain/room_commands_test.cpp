// createRoom, updateRoom and deleteRoom over a small community, called the way the dispatcher calls them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call_quality/call_quality.hpp"
#include "domain/dispatch.hpp"
#include "domain/dispatch_test_fixture.hpp"
#include "domain/room_role_cases.hpp"

namespace bm {
namespace {

using testing::CommandEnv;
using Case = testing::CommandCase;

// The ids are well-formed UUIDs that match the rooms in rooms_community, so commands that name
// them pass the roomId format check and then find the room. An id that fails to match, such as
// kStage with a different letter case, is refused with the permission message instead.
constexpr const char* kGeneral = "11111111-1111-4111-8111-111111111111";  // chat, topic "Talk"
constexpr const char* kLounge = "22222222-2222-4222-8222-222222222222";   // call, no stored quality
constexpr const char* kStage = "44444444-4444-4444-8444-444444444444";    // call, marked, stored quality
constexpr const char* kNotes = "33333333-3333-4333-8333-333333333333";    // chat

// Cases compare these messages exactly. kChanged answers any updateRoom or deleteRoom whose
// expectedName or expectedTopic differs from the stored room. kNsfwChanged and kQualityChanged
// cover the same kind of stale read for the nsfw flag and for callQuality.
constexpr const char* kNoPermission = "Room management permission required";
constexpr const char* kChanged = "Channel details changed. Reload before saving.";
constexpr const char* kNsfwChanged = "Channel NSFW setting changed. Reload before saving.";
constexpr const char* kQualityChanged = "Call quality changed. Reload the latest details before saving.";

// The owner has no member record. Keeper manages rooms community-wide; Local manages only the general room
// through a member overwrite; Guest holds what @everyone gives.
Json rooms_community() {
    // Each call parses a fresh document, so every case in the loops below starts from the same
    // four rooms and no case's changes leak into the next. @everyone lacks manageRooms, so
    // bm_guest fails every permission check. The room order general, lounge, stage, notes is what
    // DeleteRoom expects to keep after removing general.
    return Json::parse(R"({
      "ownerId": "bm_owner",
      "members": [
        {"id": "bm_keeper", "roleIds": ["r-keeper"]},
        {"id": "bm_local", "roleIds": []},
        {"id": "bm_guest", "roleIds": []}
      ],
      "roles": [
        {"id": "00000000-0000-4000-8000-000000000000", "name": "@everyone",
         "permissions": ["viewChannel", "sendMessages", "connect"], "position": 0},
        {"id": "r-keeper", "name": "Keeper", "permissions": ["manageRooms"], "position": 1}
      ],
      "rooms": [
        {"id": "11111111-1111-4111-8111-111111111111", "name": "general", "type": "chat",
         "creatorId": "bm_owner", "topic": "Talk",
         "overwrites": [{"type": "member", "targetId": "bm_local", "allow": ["manageRooms"], "deny": []}]},
        {"id": "22222222-2222-4222-8222-222222222222", "name": "lounge", "type": "call",
         "creatorId": "bm_owner", "topic": ""},
        {"id": "44444444-4444-4444-8444-444444444444", "name": "stage", "type": "call",
         "creatorId": "bm_owner", "topic": "", "nsfw": true,
         "callQuality": {"audioBitrate": 96, "camera": {"bitrate": 800, "fps": 30, "height": 720},
                         "screen": {"bitrate": 1500, "fps": 15, "height": 1080}}},
        {"id": "33333333-3333-4333-8333-333333333333", "name": "notes", "type": "chat",
         "creatorId": "bm_owner", "topic": ""}
      ],
      "events": [],
      "audit": []
    })");
}

// Linear scan that returns the first room whose id equals the argument, or nullptr when none does.
// A room with no id reads as an empty string and so never matches a real id. DeleteRoom relies on
// the nullptr result to show that a room is gone.
const Json* room_by_id(const Json& doc, std::string_view id) {
    for (const Json& room : doc["rooms"])
        if (room.value("id", "") == id) return &room;
    return nullptr;
}

// Hands the case to testing::expect_case with apply_room_command as the handler under test. The
// returned Status lets the loops run extra checks only on the cases that succeeded.
Status run_case(Json& doc, const Case& c, const Json& command) {
    return testing::expect_case(&apply_room_command, doc, c, command);
}

// Applies the case's JSON text and key list to a copy of base. In cases such as "type missing",
// the key list names the field that the case leaves out.
Json build(const Json& base, const Case& c) { return testing::with_changes(base, c); }

// The cases fix the order of the create checks: permission, then room type, then name, then topic.
// A command that breaks two rules expects only the earlier message, as in the guest sending
// roomType "voice". The type must be exactly "chat" or "call", so "Chat" and "chat " fail. A
// 40-character name passes and 41 fails, while a topic of 160 passes and 161 fails. A name of only
// blanks fails, and so does a topic that is null rather than absent.
TEST(CreateRoom, ChecksInOrder) {
    const Json base = Json::parse(R"({"type": "createRoom", "roomType": "chat", "name": "side", "topic": "t"})");
    const std::string name40(40, 'n');
    const std::string name41(41, 'n');
    const std::string topic160(160, 't');
    const std::string topic161(161, 't');
    // bm_local holds manageRooms only through the overwrite on general, and a new room has no
    // overwrites to draw on, so creation is refused. bm_nobody has no member record and is refused
    // the same way.
    const std::vector<Case> cases = {
        {"owner", "bm_owner", "{}", {}, nullptr},
        {"keeper", "bm_keeper", "{}", {}, nullptr},
        {"overwrite in one room is not enough", "bm_local", "{}", {}, kNoPermission},
        {"guest", "bm_guest", "{}", {}, kNoPermission},
        {"unknown actor", "bm_nobody", "{}", {}, kNoPermission},
        {"permission before type", "bm_guest", R"({"roomType": "voice"})", {}, kNoPermission},
        {"call room", "bm_owner", R"({"roomType": "call"})", {}, nullptr},
        {"type letter case", "bm_owner", R"({"roomType": "Chat"})", {}, "Invalid room type"},
        {"type trailing blank", "bm_owner", R"({"roomType": "chat "})", {}, "Invalid room type"},
        {"type missing", "bm_owner", "{}", {"roomType"}, "Invalid room type"},
        {"type before name", "bm_owner", R"({"roomType": 1, "name": ""})", {}, "Invalid room type"},
        {"name of 40", "bm_owner", R"({"name": ")" + name40 + R"("})", {}, nullptr},
        {"name of 41", "bm_owner", R"({"name": ")" + name41 + R"("})", {}, "Invalid name"},
        {"name of blanks", "bm_owner", R"({"name": "   "})", {}, "Invalid name"},
        {"name missing", "bm_owner", "{}", {"name"}, "Invalid name"},
        {"name before topic", "bm_owner", R"({"name": "", "topic": 5})", {}, "Invalid name"},
        {"no topic", "bm_owner", "{}", {"topic"}, nullptr},
        {"topic of 160", "bm_owner", R"({"topic": ")" + topic160 + R"("})", {}, nullptr},
        {"topic of 161", "bm_owner", R"({"topic": ")" + topic161 + R"("})", {}, "Invalid topic"},
        {"topic null", "bm_owner", R"({"topic": null})", {}, "Invalid topic"},
    };
    // Successful cases must have appended exactly one room, taking the fresh community from 4
    // rooms to 5. Refused cases are checked only through run_case.
    for (const Case& c : cases) {
        Json doc = rooms_community();
        const Json command = build(base, c);
        if (run_case(doc, c, command).ok()) {
            EXPECT_EQ(doc["rooms"].size(), 5u) << c.label;
        }
    }
}

// The stored record shows that name and topic are trimmed ("  Jam  " becomes "Jam"), that
// creatorId is the acting member, and that the id comes from env. No nsfw or callQuality key is
// written, even for a call room.
TEST(CreateRoom, AppendsTheNewRoom) {
    Json doc = rooms_community();
    CommandEnv env;
    const Json command = Json::parse(R"({"type": "createRoom", "roomType": "call", "name": "  Jam  ", "topic": " loud "})");
    ASSERT_TRUE(apply_room_command(doc, "bm_keeper", CommandType::createRoom, command, env.env).ok());
    EXPECT_EQ(dump_compact(doc["rooms"].back()),
              R"({"creatorId":"bm_keeper","id":"00000000-0000-4000-8000-000000000001","name":"Jam","topic":"loud","type":"call"})");

    // A create without a topic stores an empty string. Ids issued through the same env rise from
    // ...0001 to ...0002, so these expected ids hold only because both calls share one CommandEnv.
    const Json no_topic = Json::parse(R"({"type": "createRoom", "roomType": "chat", "name": "quiet"})");
    ASSERT_TRUE(apply_room_command(doc, "bm_owner", CommandType::createRoom, no_topic, env.env).ok());
    EXPECT_EQ(doc["rooms"].back()["topic"], "");
    EXPECT_EQ(doc["rooms"].back()["id"], "00000000-0000-4000-8000-000000000002");
}

// The filler records exist only to raise the count to 99. They share the id "x" and have no
// creator, and the limit still counts them.
TEST(CreateRoom, RoomLimit) {
    const Json command = Json::parse(R"({"type": "createRoom", "roomType": "chat", "name": "one more"})");
    const Json bad_type = Json::parse(R"({"type": "createRoom", "roomType": "stage", "name": "one more"})");
    Json doc = rooms_community();
    while (doc["rooms"].size() < 99) doc["rooms"].push_back({{"id", "x"}, {"name", "filler"}, {"type", "chat"}});
    CommandEnv env;
    // With 99 rooms present, the create that makes the 100th room is still accepted. The limit
    // refuses creates once 100 rooms exist.
    ASSERT_TRUE(apply_room_command(doc, "bm_owner", CommandType::createRoom, command, env.env).ok());  // the 100th
    ASSERT_EQ(doc["rooms"].size(), 100u);
    // The command fields are references to the two Json objects above, which outlive this array.
    const struct {
        const char* actor;
        const Json& command;
        const char* error;
    } refusals[] = {
        {"bm_owner", command, "Room limit reached"},
        {"bm_keeper", command, "Room limit reached"},
        {"bm_owner", bad_type, "Room limit reached"},  // the limit comes before the room type
        {"bm_guest", command, kNoPermission},          // the permission comes before the limit
    };
    // All refusals run against the same doc and env. The order of checks shows here: the guest is
    // stopped by permission before the limit, while the owner is stopped by the limit even with
    // the invalid type "stage".
    for (const auto& r : refusals) {
        auto result = apply_room_command(doc, r.actor, CommandType::createRoom, r.command, env.env);
        ASSERT_FALSE(result.ok()) << r.actor;
        EXPECT_EQ(result.error().message, r.error) << r.actor;
    }
    EXPECT_EQ(doc["rooms"].size(), 100u);
}

// An object in place of the rooms array makes createRoom fail with a state error instead of
// replacing or appending to it.
TEST(CreateRoom, RoomsThatAreNotAListRefuse) {
    Json doc = rooms_community();
    doc["rooms"] = Json::object();
    CommandEnv env;
    auto result = apply_room_command(doc, "bm_owner", CommandType::createRoom,
                                     Json::parse(R"({"roomType": "chat", "name": "x"})"), env.env);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Invalid state: rooms");
}

// kDefaultQuality equals default_call_quality(), as the last check in
// NextQualityUpdateExpectsTheStoredValue shows, and lounge, which stores no quality, is treated as
// holding it. kStageQuality matches the quality stored on stage. kLowQuality is a distinct valid
// setting.
const char* kDefaultQuality =
    R"({"audioBitrate":64,"camera":{"bitrate":800,"fps":30,"height":720},"screen":{"bitrate":1500,"fps":15,"height":1080}})";
const char* kStageQuality =
    R"({"audioBitrate":96,"camera":{"bitrate":800,"fps":30,"height":720},"screen":{"bitrate":1500,"fps":15,"height":1080}})";
const char* kLowQuality =
    R"({"audioBitrate":32,"camera":{"bitrate":300,"fps":15,"height":360},"screen":{"bitrate":900,"fps":5,"height":720}})";

// Builds a `"key": value` fragment. json_text is pasted unquoted, so it must already be JSON text.
std::string with(const char* key, const char* json_text) { return std::string("\"") + key + "\": " + json_text; }

// The cases fix the update order: roomId format, then room lookup and permission, then
// expectedName and expectedTopic, then name, topic, nsfw and call quality. A roomId that is not 36
// characters gets "Invalid roomId", but a 36-character one with a bad character gets the parser's
// own message. A padded id is trimmed and accepted. An uppercase letter parses yet fails the byte
// comparison with the stored id, which yields the permission message, as any unknown room does
// even for the owner.
TEST(UpdateRoom, ChecksInOrder) {
    // The general room as the client last saw it, renamed to "renamed".
    const Json base = Json::parse(R"({"type": "updateRoom", "roomId": "11111111-1111-4111-8111-111111111111",
        "expectedName": "general", "expectedTopic": "Talk", "name": "renamed", "topic": "Talk"})");
    // These strings are left open so that `on` can append more fields and close the brace. They
    // override base's roomId and expected values, while base's name "renamed" and topic "Talk"
    // still apply.
    const std::string lounge = std::string(R"({"roomId": ")") + kLounge + R"(", "expectedTopic": "", "expectedName": "lounge")";
    const std::string stage = std::string(R"({"roomId": ")") + kStage + R"(", "expectedTopic": "", "expectedName": "stage")";
    auto on = [](const std::string& room, const std::string& extra) { return room + ", " + extra + "}"; };
    // The trailing numbers are the indexes that the cases below use. In 0, lounge has no stored
    // quality, so the default counts as current. In 3, stage has its own stored quality, which
    // makes the default stale. In 5 and 6, a partial quality object is rejected, whether it is the
    // new value or the expected one.
    const std::string cases_text[] = {
        on(lounge, with("callQuality", kLowQuality) + ", " + with("expectedCallQuality", kDefaultQuality)),  // 0
        on(lounge, with("callQuality", kLowQuality)),                                                      // 1
        on(lounge, with("callQuality", kLowQuality) + ", " + with("expectedCallQuality", kLowQuality)),     // 2
        on(stage, with("callQuality", kLowQuality) + ", " + with("expectedCallQuality", kDefaultQuality)),  // 3
        on(stage, with("callQuality", kLowQuality) + ", " + with("expectedCallQuality", kStageQuality)),    // 4
        on(lounge, R"("callQuality": {"audioBitrate": 64}, )" + with("expectedCallQuality", kDefaultQuality)),  // 5
        on(lounge, with("callQuality", kLowQuality) + R"(, "expectedCallQuality": {"audioBitrate": 64, "camera": null})"),  // 6
        on(stage, R"("nsfw": false, "expectedNsfw": true)"),                                                // 7
        on(stage, R"("nsfw": false, "expectedNsfw": false)"),                                               // 8
        on(lounge, R"("callQuality": null, "expectedCallQuality": null)"),                                 // 9
    };
    // Several quality cases do not stop where one might expect. A missing or null
    // expectedCallQuality is validated like a quality and fails on audioBitrate rather than as
    // stale. expectedNsfw is ignored unless nsfw is present, while nsfw without a matching boolean
    // expectedNsfw is stale. On a chat room, any callQuality is refused before its values are
    // looked at.
    const std::vector<Case> cases = {
        {"owner renames", "bm_owner", "{}", {}, nullptr},
        {"keeper", "bm_keeper", "{}", {}, nullptr},
        {"overwrite grants it in this room", "bm_local", "{}", {}, nullptr},
        {"guest", "bm_guest", "{}", {}, kNoPermission},
        {"room id not a UUID", "bm_owner", R"({"roomId": "general"})", {}, "Invalid roomId"},
        {"room id of 36 bad characters", "bm_owner", R"({"roomId": "xxxxxxxx-1111-4111-8111-111111111111"})", {},
         "invalid character: found `x` at 0"},
        {"room id missing", "bm_owner", "{}", {"roomId"}, "Invalid roomId"},
        {"room id trimmed", "bm_owner", R"({"roomId": " 11111111-1111-4111-8111-111111111111 "})", {}, nullptr},
        {"room id compared byte for byte", "bm_owner", R"({"roomId": "1111111A-1111-4111-8111-111111111111"})", {},
         kNoPermission},
        {"unknown room, owner too", "bm_owner", R"({"roomId": "55555555-5555-4555-8555-555555555555"})", {},
         kNoPermission},
        {"local may not touch another room", "bm_local", R"({"roomId": "33333333-3333-4333-8333-333333333333"})", {},
         kNoPermission},
        {"permission before expected name", "bm_guest", R"({"expectedName": "old"})", {}, kNoPermission},
        {"expected name missing", "bm_owner", "{}", {"expectedName"}, kChanged},
        {"expected name a number", "bm_owner", R"({"expectedName": 5})", {}, kChanged},
        {"expected name stale", "bm_owner", R"({"expectedName": "General"})", {}, kChanged},
        {"expected topic stale", "bm_owner", R"({"expectedTopic": "talk"})", {}, kChanged},
        {"expected topic missing", "bm_owner", "{}", {"expectedTopic"}, kChanged},
        {"expected values before name", "bm_owner", R"({"expectedTopic": "", "name": ""})", {}, kChanged},
        {"name too long", "bm_owner", R"({"name": "12345678901234567890123456789012345678901"})", {}, "Invalid name"},
        {"name before topic", "bm_owner", R"({"name": " ", "topic": null})", {}, "Invalid name"},
        {"topic required", "bm_owner", "{}", {"topic"}, "Invalid topic"},
        {"topic before NSFW", "bm_owner", R"({"topic": 1, "nsfw": "yes"})", {}, "Invalid topic"},
        {"mark a room", "bm_owner", R"({"nsfw": true, "expectedNsfw": false})", {}, nullptr},
        {"mark without expected", "bm_owner", R"({"nsfw": true})", {}, kNsfwChanged},
        {"mark with stale expected", "bm_owner", R"({"nsfw": true, "expectedNsfw": true})", {}, kNsfwChanged},
        {"expected mark not a boolean", "bm_owner", R"({"nsfw": true, "expectedNsfw": "false"})", {}, kNsfwChanged},
        {"mark not a boolean", "bm_owner", R"({"nsfw": "yes", "expectedNsfw": false})", {}, "Invalid NSFW setting"},
        {"mark null", "bm_owner", R"({"nsfw": null})", {}, "Invalid NSFW setting"},
        {"expected mark ignored without a mark", "bm_owner", R"({"expectedNsfw": true})", {}, nullptr},
        {"unmark a marked room", "bm_owner", cases_text[7], {}, nullptr},
        {"stale mark of a marked room", "bm_owner", cases_text[8], {}, kNsfwChanged},
        {"quality on a chat room", "bm_owner", R"({"callQuality": 1, "expectedCallQuality": 2})", {},
         "Quality settings apply only to call channels"},
        {"quality from the default", "bm_owner", cases_text[0], {}, nullptr},
        {"quality without expected", "bm_owner", cases_text[1], {}, "Invalid call quality: audioBitrate"},
        {"quality with stale expected", "bm_owner", cases_text[2], {}, kQualityChanged},
        {"stored quality is the current one", "bm_owner", cases_text[3], {}, kQualityChanged},
        {"quality from the stored one", "bm_owner", cases_text[4], {}, nullptr},
        {"new quality invalid", "bm_owner", cases_text[5], {}, "Invalid call quality: height"},
        {"expected quality invalid", "bm_owner", cases_text[6], {}, "Invalid call quality: height"},
        {"quality null", "bm_owner", cases_text[9], {}, "Invalid call quality: audioBitrate"},
    };
    // Each case gets its own fresh community. Only the status checked inside run_case matters, so
    // the result is discarded.
    for (const Case& c : cases) {
        Json doc = rooms_community();
        (void)run_case(doc, c, build(base, c));
    }
}

// Only name and topic change here, and both are trimmed. creatorId and overwrites are kept. A lone
// expectedNsfw adds no nsfw key. bm_local succeeds because the overwrite on general grants
// manageRooms in that room.
TEST(UpdateRoom, WritesOnlyWhatTheCommandCarries) {
    Json doc = rooms_community();
    CommandEnv env;
    const Json rename = Json::parse(R"({"roomId": "11111111-1111-4111-8111-111111111111", "expectedName": "general",
        "expectedTopic": "Talk", "name": "  lobby ", "topic": "  come in  ", "expectedNsfw": true})");
    ASSERT_TRUE(apply_room_command(doc, "bm_local", CommandType::updateRoom, rename, env.env).ok());
    const Json* general = room_by_id(doc, kGeneral);
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(dump_compact(*general),
              R"({"creatorId":"bm_owner","id":"11111111-1111-4111-8111-111111111111","name":"lobby",)"
              R"("overwrites":[{"allow":["manageRooms"],"deny":[],"targetId":"bm_local","type":"member"}],)"
              R"("topic":"come in","type":"chat"})");

    // Marking lounge writes nsfw true but does not create a callQuality key, so call rooms without
    // a stored quality stay that way until a quality update.
    const Json mark = Json::parse(R"({"roomId": "22222222-2222-4222-8222-222222222222", "expectedName": "lounge",
        "expectedTopic": "", "name": "lounge", "topic": "", "nsfw": true, "expectedNsfw": false})");
    ASSERT_TRUE(apply_room_command(doc, "bm_owner", CommandType::updateRoom, mark, env.env).ok());
    EXPECT_EQ(room_by_id(doc, kLounge)->at("nsfw"), true);
    EXPECT_FALSE(room_by_id(doc, kLounge)->contains("callQuality"));
}

// The quality stored by the first update becomes the only value accepted as expected by the next
// one. The codec field is dropped on storing, so the stored value equals kLowQuality exactly.
TEST(UpdateRoom, NextQualityUpdateExpectsTheStoredValue) {
    Json doc = rooms_community();
    CommandEnv env;
    Json command = Json::parse(R"({"roomId": "22222222-2222-4222-8222-222222222222", "expectedName": "lounge",
        "expectedTopic": "", "name": "lounge", "topic": ""})");
    command["callQuality"] = Json::parse(kLowQuality);
    command["callQuality"]["camera"]["codec"] = "vp9";  // dropped when stored
    command["expectedCallQuality"] = Json::parse(kDefaultQuality);
    ASSERT_TRUE(apply_room_command(doc, "bm_owner", CommandType::updateRoom, command, env.env).ok());
    EXPECT_EQ(dump_compact(room_by_id(doc, kLounge)->at("callQuality")), dump_compact(Json::parse(kLowQuality)));

    // Sending the old default again as the expected value is now stale.
    command["callQuality"] = Json::parse(kDefaultQuality);
    auto stale = apply_room_command(doc, "bm_owner", CommandType::updateRoom, command, env.env);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().message, kQualityChanged);

    // Once the expected value is the stored one, the update succeeds and writes the default back
    // as a stored value.
    command["expectedCallQuality"] = Json::parse(kLowQuality);
    ASSERT_TRUE(apply_room_command(doc, "bm_owner", CommandType::updateRoom, command, env.env).ok());
    EXPECT_TRUE(json_equal(room_by_id(doc, kLounge)->at("callQuality"), Json(default_call_quality())));
}

// Delete compares only expectedName. An expectedTopic is accepted but not checked, so "other"
// still deletes the room. The permission rules match updateRoom: bm_local may delete general
// through its overwrite.
TEST(DeleteRoom, ChecksInOrder) {
    const Json base = Json::parse(
        R"({"type": "deleteRoom", "roomId": "11111111-1111-4111-8111-111111111111", "expectedName": "general"})");
    const std::vector<Case> cases = {
        {"owner", "bm_owner", "{}", {}, nullptr},
        {"overwrite grants it in this room", "bm_local", "{}", {}, nullptr},
        {"keeper", "bm_keeper", "{}", {}, nullptr},
        {"guest", "bm_guest", "{}", {}, kNoPermission},
        {"room id not a UUID", "bm_owner", R"({"roomId": 7})", {}, "Invalid roomId"},
        {"unknown room, owner too", "bm_owner", R"({"roomId": "55555555-5555-4555-8555-555555555555"})", {},
         kNoPermission},
        {"expected name missing", "bm_owner", "{}", {"expectedName"}, kChanged},
        {"expected name stale", "bm_owner", R"({"expectedName": "lobby"})", {}, kChanged},
        {"topic is not compared", "bm_owner", R"({"expectedTopic": "other"})", {}, nullptr},
    };
    for (const Case& c : cases) {
        Json doc = rooms_community();
        // Success must leave no room with general's id, so any record with that id must be gone.
        if (run_case(doc, c, build(base, c)).ok()) {
            EXPECT_EQ(room_by_id(doc, kGeneral), nullptr) << c.label;
        }
    }
}

// Deleting a room removes every record with its id and every event whose roomId matches it. The
// remaining rooms and events keep their order. Other records that mention the room, here the file
// entry, are left alone.
TEST(DeleteRoom, RemovesTheRoomAndExactlyItsEvents) {
    Json doc = rooms_community();
    doc["rooms"].push_back(doc["rooms"][0]);  // a second record with the same id goes too
    // files is outside what the delete touches, and the last check relies on that.
    doc["files"] = {{"f1", {{"room", kGeneral}}}};
    CommandEnv env;
    // The events sit in env.log and alternate between general and notes, so the expected result
    // shows that only the general entries e1 and e3 are dropped.
    env.log = EventLog::from_array(Json::parse(R"([
        {"id": "e1", "roomId": "11111111-1111-4111-8111-111111111111", "sequence": 1},
        {"id": "e2", "roomId": "33333333-3333-4333-8333-333333333333", "sequence": 1},
        {"id": "e3", "roomId": "11111111-1111-4111-8111-111111111111", "sequence": 2},
        {"id": "e4", "roomId": "33333333-3333-4333-8333-333333333333", "sequence": 2}
    ])"));
    const Json command = Json::parse(
        R"({"roomId": "11111111-1111-4111-8111-111111111111", "expectedName": "general"})");
    ASSERT_TRUE(apply_room_command(doc, "bm_owner", CommandType::deleteRoom, command, env.env).ok());
    std::vector<std::string> rooms;
    for (const Json& room : doc["rooms"]) rooms.push_back(room["name"]);
    EXPECT_EQ(rooms, (std::vector<std::string>{"lounge", "stage", "notes"}));
    EXPECT_EQ(env.log.joined(), R"({"id":"e2","roomId":"33333333-3333-4333-8333-333333333333","sequence":1},)"
                                R"({"id":"e4","roomId":"33333333-3333-4333-8333-333333333333","sequence":2})");
    EXPECT_EQ(doc["files"]["f1"]["room"], kGeneral);  // other records that name the room stay
}

// Without an events key the delete is refused with a state error and doc is left equal to its
// copy, so the room is not removed ahead of this check.
TEST(DeleteRoom, EventsThatAreNotAListRefuse) {
    Json doc = rooms_community();
    doc.erase("events");
    const Json before = doc;
    CommandEnv env;
    auto result = apply_room_command(
        doc, "bm_owner", CommandType::deleteRoom,
        Json::parse(R"({"roomId": "11111111-1111-4111-8111-111111111111", "expectedName": "general"})"), env.env);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Invalid state: events");
    EXPECT_TRUE(json_equal(doc, before));
}

// apply_room_command handles only the three room command types, and any other CommandType, such as
// createRole, gets "Unsupported command".
TEST(RoomCommands, OtherTypesAreNotRoomCommands) {
    Json doc = rooms_community();
    CommandEnv env;
    auto result = apply_room_command(doc, "bm_owner", CommandType::createRole, Json::object(), env.env);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Unsupported command");
}

}  // namespace
}  // namespace bm
