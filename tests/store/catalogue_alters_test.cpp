// Every catalogue row that names the keys it alters, through the batch path (its working copy holds only those
// keys, the rest lent by the document) and through a whole copy, command by command: the answers, the document
// and the store file must agree. A key missing from a row's `alters` shows here as a difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "domain/command.hpp"
#include "domain/dispatch.hpp"
#include "domain/document.hpp"
#include "store/community_store.hpp"
#include "store/internal/persist_batch.hpp"
#include "store/store_file.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

// The only room in the start document; envelope() targets it unless given another room.
constexpr const char* kRoom = "a1111111-1111-4111-8111-111111111111";

class Ids : public IdSource {
public:
    // Ids cycle through ten values ending 1, 2, …, 9, 0, so two Ids objects given the same number
    // of calls return the same ids; the batch and whole stores each get their own.
    std::string new_id() override { return "00000000-0000-4000-8000-00000000000" + std::to_string(++n_ % 10); }

private:
    int n_ = 0;
};

struct Store {
    // Each store file is dir/community.enc under a fixed 32-byte key of 0x42 bytes; the start
    // document is handed to hold_document.
    explicit Store(const fs::path& dir, const Json& document, const Clock& clock, IdSource& ids) {
        store.path = dir / "community.enc";
        store.storage_key = Bytes(32, 0x42);
        store.clock = &clock;
        store.ids = &ids;
        hold_document(store, document);
    }
    // Opens the saved file with open_store and the same key; a failure gives an empty Json, which
    // then shows up as a difference.
    Json on_disk() const {
        std::ifstream in(store.path, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
        auto opened = open_store(bytes, store.storage_key);
        return opened.ok() ? *opened : Json();
    }
    CommunityStore store;
};

// One step of a case: a command, and whether the change is refused after the command ran (its edits undone).
struct Step {
    std::string actor;
    Command command;
    bool refused_after = false;
};

// The lambda holds references to store and step, so both must outlive it; here the Store objects
// and the cases map do.
StoreChange change_of(CommunityStore& store, const Step& step) {
    return [&store, &step](Json& copy, EventLog& log) -> Status {
        const DispatchEnv env{*store.clock, *store.ids, store.events_index(), log};
        Result<std::optional<Json>> executed = execute_command(copy, step.actor, step.command, env);
        if (!executed) return std::move(executed).error();
        // Failing after execute_command has edited the copy checks that those edits are dropped on
        // both paths.
        if (step.refused_after) return Failure("Refused after it ran");
        return success();
    };
}

// Turns a status into text so the two paths' answers can be compared as lists.
std::string answer(const Status& status) { return status.ok() ? "ok" : status.error().message; }

Command envelope(const char* id, const char* kind, const char* room = kRoom) {
    // Only id, kind and room vary; data is the same in every envelope.
    return client_command(Json{{"type", "envelope"}, {"id", id}, {"roomId", room}, {"kind", kind}, {"data", "QUJD"}});
}

TEST(CatalogueAlters, EveryRowThatNamesItsKeysAgreesWithAWholeCopy) {
    // Cases for each row that declares `alters`: accepted, refused by its own rules, and refused after it ran.
    const std::map<CommandType, std::vector<std::vector<Step>>> cases = {
        {CommandType::envelope,
         {{{"bm_owner", envelope("e0000000-0000-4000-8000-000000000001", "init")},
           {"bm_owner", envelope("e0000000-0000-4000-8000-000000000002", "message", "b2222222-2222-4222-8222-222222222222")},
           {"bm_owner", envelope("e0000000-0000-4000-8000-000000000003", "message"), true},
           {"bm_owner", envelope("e0000000-0000-4000-8000-000000000004", "message")},
           {"bm_owner", envelope("e0000000-0000-4000-8000-000000000004", "message")},
           {"bm_alice", envelope("e0000000-0000-4000-8000-000000000004", "message")}}}},
        {CommandType::admitMember,
         {{{"bm_bob", admit_member_command(Json{{"id", "bm_bob"}, {"name", "Bob"}})},
           {"bm_alice", admit_member_command(Json{{"id", "bm_alice"}, {"name", "Alice Again"}}), true},
           {"bm_owner", admit_member_command(Json{{"id", "bm_owner"}, {"name", "Owner Renamed"}})},
           {"bm_carol", admit_member_command(Json{{"id", "bm_carol"}, {"name", "Carol"}}), true},
           {"bm_dave", admit_member_command(Json{{"id", "bm_dave"}, {"name", "Dave"}})}}}},
    };
    // audit, custom and files hold data no command here touches, so if the batch path failed to
    // carry them through, the comparison would show it.
    Json start = Json::parse(R"({
        "id":"c0ffee00-0000-4000-8000-000000000001","name":"Den","ownerId":"bm_owner","setupHash":null,
        "rooms":[],"roles":[],"events":[],"audit":[{"action":"kept"}],"custom":{"kept":[1,2.5]},"files":{},
        "members":[{"id":"bm_owner","name":"Owner","roleIds":[]},{"id":"bm_alice","name":"Alice","roleIds":[]}]
    })");
    start["roles"] = Json::array({everyone_role()});
    start["rooms"] = Json::array(
        {Json{{"id", kRoom}, {"name", "general"}, {"type", "chat"}, {"creatorId", "bm_owner"}, {"topic", ""}}});

    std::string pattern = (fs::temp_directory_path() / "bm-alters-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    ManualClock clock;
    clock.set_unix_millis(1741064767089);

    std::size_t rows = 0;
    // Steps through every CommandType from claim to setFileLimits as integers, so those enum
    // values must be contiguous.
    for (auto type = CommandType::claim; type <= CommandType::setFileLimits;
         type = static_cast<CommandType>(static_cast<int>(type) + 1)) {
        const CommandInfo& info = command_info(type);
        if (info.alters.empty()) continue;
        ++rows;
        SCOPED_TRACE(std::string(info.name));
        auto found = cases.find(type);
        // A row that declares alters but has no cases here fails the test.
        ASSERT_NE(found, cases.end()) << "a row that names its keys needs its cases here";
        const std::vector<std::string> keys(info.alters.begin(), info.alters.end());
        for (const std::vector<Step>& steps : found->second) {
            // Fresh folders and fresh Ids for every case, so both stores start identical.
            fs::remove_all(dir / "batch");
            fs::remove_all(dir / "whole");
            fs::create_directories(dir / "batch");
            fs::create_directories(dir / "whole");
            Ids batch_ids, whole_ids;
            Store batch(dir / "batch", start, clock, batch_ids);
            Store whole(dir / "whole", start, clock, whole_ids);

            std::vector<StoreChange> changes;
            for (const Step& step : steps) changes.push_back(change_of(batch.store, step));
            // Every change in the batch is told it touches only the row's alters keys.
            const std::vector<ChangeKeys> batch_keys(steps.size(), keys);
            Result<std::vector<Status>> batched = persist_batch(
                batch.store, changes, info.appends_history ? HistoryUse::append_only : HistoryUse::any, batch_keys);
            ASSERT_TRUE(batched.ok());

            std::vector<std::string> batch_answers, whole_answers;
            for (const Status& status : *batched) batch_answers.push_back(answer(status));
            // The whole path runs each step as its own batch of one with no key list, so its
            // working copy is the full document.
            for (const Step& step : steps) {
                const StoreChange one = change_of(whole.store, step);
                Result<std::vector<Status>> alone =
                    persist_batch(whole.store, std::span<const StoreChange>(&one, 1), HistoryUse::any);
                ASSERT_TRUE(alone.ok());
                whole_answers.push_back(answer(alone->front()));
            }
            EXPECT_EQ(batch_answers, whole_answers);
            // Each case must mix outcomes, with at least one accepted step and at least one
            // refused step.
            EXPECT_NE(std::count(batch_answers.begin(), batch_answers.end(), "ok"), 0);
            EXPECT_NE(std::count(batch_answers.begin(), batch_answers.end(), "ok"),
                      static_cast<std::ptrdiff_t>(batch_answers.size()));
            // Both the held documents and the saved files must match.
            EXPECT_EQ(dump_compact(whole_document(batch.store)), dump_compact(whole_document(whole.store)));
            EXPECT_EQ(dump_compact(batch.on_disk()), dump_compact(whole.on_disk()));
        }
    }
    // Guards against the loop finding fewer rows than the two the cases cover.
    EXPECT_GE(rows, 2u);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace bm
