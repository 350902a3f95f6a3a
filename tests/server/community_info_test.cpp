// The /health document, and the member ids published beside it.
#include <filesystem>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/random.hpp"
#include "domain/document.hpp"
#include "server/community_info.hpp"
#include "server/snapshot.hpp"

namespace bm {
namespace {

TEST(CommunityInfo, HasExactlyTheThirteenKeysWithFixedValues) {
    // The arguments are the configuration, the stored document and the online count. Here all
    // three are empty or zero.
    Json info = community_info_document(Json::object(), Json::object(), 0);
    std::vector<std::string> keys;
    for (auto& [k, v] : info.items()) keys.push_back(k);
    // Comparing the whole key list means no key may be missing and no extra key may appear.
    EXPECT_EQ(keys, (std::vector<std::string>{"branding", "development", "id", "implementation", "issuer", "name",
                                              "onlineCount", "passwordAccess", "protocol", "region", "service",
                                              "status", "version"}));
    EXPECT_EQ(info["service"], "Brindlemoor community");
    EXPECT_EQ(info["status"], "ok");
    EXPECT_EQ(info["version"], "0.2.0-rc.3");
    EXPECT_EQ(info["protocol"], 1);
    EXPECT_EQ(info["passwordAccess"], 1);
    // implementation only has to be a string; its text is not fixed by this test.
    EXPECT_TRUE(info["implementation"].is_string());
    EXPECT_EQ(info["onlineCount"], 0);
}

TEST(CommunityInfo, DevelopmentOnlyForAnIssuerStartingWithHttpColon) {
    struct Case {
        Json issuer;
        bool development;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8787", true},
        {"http:", true},
        {"https://brindlemoor.app", false},
        {"HTTP://127.0.0.1:8787", false},
        {"http", false},
        {nullptr, false},
        {42, false},
    };
    for (const Case& c : cases) {
        Json config = Json::object();
        // A null case leaves "issuer" out of the config entirely. The next check then expects a
        // null issuer, so the issuer is copied as stored, or null when absent.
        if (!c.issuer.is_null()) config["issuer"] = c.issuer;
        Json info = community_info_document(config, Json::object(), 0);
        EXPECT_EQ(info["development"], c.development) << c.issuer.dump();
        EXPECT_TRUE(json_equal(info["issuer"], c.issuer)) << c.issuer.dump();
    }
}

TEST(CommunityInfo, CopiesValuesAsStoredAndFallsBackToNull) {
    struct Case {
        std::string name;
        Json config, document;
        Json expected_branding, expected_region, expected_id, expected_name;
    };
    // With no branding stored, the document gets both banner and icon as null. A stored null
    // branding is kept as null rather than replaced by this default.
    const Json default_branding = {{"banner", nullptr}, {"icon", nullptr}};
    const Case cases[] = {
        {"empty", Json::object(), Json::object(), default_branding, nullptr, nullptr, nullptr},
        {"branding null stays null", Json::object(), Json{{"branding", nullptr}}, nullptr, nullptr, nullptr, nullptr},
        {"branding kept", Json::object(), Json{{"branding", {{"icon", "/branding/a.webp"}, {"banner", nullptr}}}},
         Json{{"icon", "/branding/a.webp"}, {"banner", nullptr}}, nullptr, nullptr, nullptr},
        {"region number", Json{{"region", 7}}, Json{{"id", "c1"}, {"name", "Moor"}}, default_branding, 7, "c1",
         "Moor"},
        {"region text", Json{{"region", "eu"}}, Json::object(), default_branding, "eu", nullptr, nullptr},
        {"configuration not an object", Json::array(), Json::object(), default_branding, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Json info = community_info_document(c.config, c.document, 0);
        EXPECT_EQ(info["branding"], c.expected_branding) << c.name;
        EXPECT_TRUE(json_equal(info["region"], c.expected_region)) << c.name;
        EXPECT_EQ(info["id"], c.expected_id) << c.name;
        EXPECT_EQ(info["name"], c.expected_name) << c.name;
    }
}

// /health answers from what the last save and broadcast published: the same text the locked read gives, and
// it does not wait while a save holds the state lock.
class PublishedHealth : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own temp directory named by a fresh uuid. TearDown removes it and
        // passes ec so a failed removal does not throw.
        dir_ = std::filesystem::temp_directory_path() / ("community_info_" + new_uuid_v4());
        std::filesystem::create_directories(dir_);
        CommunityStore store;
        store.path = dir_ / "community.enc";
        store.storage_key = Bytes(32, 0x42);
        store.document_ForTest() = Json{{"id", "c1"}, {"name", "Moor"}, {"ownerId", "bm_owner"}, {"members", Json::array()},
                              {"rooms", Json::array()}, {"roles", Json::array()}, {"events", Json::array()},
                              {"audit", Json::array()}};
        // The config sets issuer and region, and the app state is built over the store created
        // above.
        app_ = build_app_state(IceSettings{}, Json{{"id", "c1"}, {"issuer", "http://127.0.0.1:1"}, {"region", "eu"}},
                               dir_, std::move(store), unowned_clock(system_clock()));
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    template <class F>
    void run(F body) {
        boost::asio::io_context io;
        // Each call uses a new context that runs until it has no work left. A coroutine still
        // suspended at that point is never resumed.
        boost::asio::co_spawn(io, body, boost::asio::detached);
        io.run();
    }
    // The /health body, answered while a task holds the state lock and keeps it.
    std::string health_while_locked() {
        std::optional<Guarded<ServerState>::Lock> held;
        std::string body = "not answered";
        run([&]() -> boost::asio::awaitable<void> { held.emplace(co_await app_.state->lock()); });
        // If the handler waited for the state lock, this context would run dry with the coroutine
        // suspended and body would stay "not answered". held keeps the lock until this method
        // returns.
        run([&]() -> boost::asio::awaitable<void> {
            HttpRequest request;
            HttpResponse response = co_await community_info(app_, request);
            body = response.body;
        });
        return body;
    }
    // What the handler answered before the summary: the document and the connections read under the lock.
    std::string locked_answer() {
        std::string body;
        run([&]() -> boost::asio::awaitable<void> {
            auto state = co_await app_.state->lock();
            // This is the reference answer, built under the lock from the config, the current
            // document and the number of distinct connected member ids.
            body = dump_compact(community_info_document(*app_.config, state->store.document(),
                                                        connected_member_ids(state->live_connections).size()));
        });
        return body;
    }
    void locked(const std::function<void(ServerState&)>& step) {
        run([&]() -> boost::asio::awaitable<void> {
            auto state = co_await app_.state->lock();
            // Each step runs under the state lock, as a save would.
            step(*state);
        });
    }

    std::filesystem::path dir_;
    AppState app_;
};

TEST_F(PublishedHealth, SameAnswerAsTheLockedReadAfterEachChange) {
    const std::string branding = R"({"banner":null,"icon":"/branding/i.webp"})";
    std::vector<OutboundReceiver> receivers;  // open queues: a broadcast drops connections whose queue is closed
    const std::function<void(ServerState&)> steps[] = {
        [](ServerState&) {},
        [](ServerState& s) {
            // persist_document applies the change and reports ok when it succeeds. The refused
            // step below returns a failure, and the expected document stays unchanged.
            ASSERT_TRUE(persist_document(s.store, [](Json& d) { d["name"] = "Renamed"; return success(); }).ok());
        },
        [&](ServerState& s) {
            ASSERT_TRUE(persist_document(s.store, [&](Json& d) { d["branding"] = Json::parse(branding); return success(); }).ok());
        },
        [](ServerState& s) {  // a refused change publishes the unchanged document
            ASSERT_FALSE(persist_document(s.store, [](Json& d) { d["name"] = "Lost"; return Status(Failure("no")); }).ok());
        },
        [&](ServerState& s) {  // two connections of one member and one of another: two online
            for (const char* member : {"bm_a", "bm_a", "bm_b"}) {
                auto queue = make_outbound_queue();
                receivers.push_back(std::move(queue.receiver));
                s.live_connections.emplace(new_connection_id(),
                                           ConnectionEntry{Json{{"id", member}}, queue.sender, new_closed_flag(), true});
            }
            // Broadcasting publishes the new online count. Member bm_a has two connections but
            // counts once, giving 2.
            broadcast_snapshots(s);
        },
        [](ServerState& s) {  // bm_b goes: one online
            std::erase_if(s.live_connections, [](const auto& live) { return connection_member_id(live.second) == "bm_b"; });
            broadcast_snapshots(s);
        },
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        locked(steps[i]);
        // After every step, the answer given while another task holds the lock must equal the
        // locked read, so each save and broadcast has to publish what /health shows.
        EXPECT_EQ(health_while_locked(), locked_answer()) << "after step " << i;
    }
    // After all steps, the branding from the third step survives the refused change, and
    // onlineCount is 1 after bm_b leaves.
    EXPECT_NE(locked_answer().find(branding), std::string::npos);
    EXPECT_NE(locked_answer().find(R"("onlineCount":1)"), std::string::npos);
}

// The member ids the transport asks (is a token's subject a member in good standing?) follow every swap of the
// document: a join, a second member, a leave, a refused change, a server password, an approval; and they are read
// while a save holds the state lock.
TEST_F(PublishedHealth, MemberIdsFollowEachSwap) {
    const auto add = [](std::string id) {
        // Each added member uses the given id as both its id and its name.
        return [id](Json& d) {
            d["members"].push_back(Json{{"id", id}, {"name", id}});
            return success();
        };
    };
    struct Step {
        const char* name;
        std::function<Status(Json&)> change;
    };
    const Step steps[] = {
        {"a join", add("bm_a")},
        {"a second member", add("bm_b")},
        {"a leave", [](Json& d) {
             auto& members = d["members"];
             // Removing the first member removes bm_a, the first one added.
             members.erase(members.begin());
             return success();
         }},
        {"a refused change", [](Json& d) {
             d["members"] = Json::array();
             return Status(Failure("no"));
         }},
        {"a server password set: bm_b not approved", [](Json& d) {
             // With a password hash set, bm_b is no longer published until it is approved.
             d["access"]["passwordHash"] = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA";
             return success();
         }},
        {"bm_b approved", [](Json& d) {
             d["access"]["approved"]["bm_b"] = true;
             return success();
         }},
    };
    // Published: members in good standing only; a member not approved while a password is set is left out.
    const bool expected[][3] = {{true, false, false}, {true, true, false}, {false, true, false},
                                {false, true, false}, {false, false, false}, {false, true, false}};
    // is_member reads the locked document and ignores approval, so bm_b stays true after the
    // password step while the published set drops it.
    const bool member[][3] = {{true, false, false}, {true, true, false}, {false, true, false},
                              {false, true, false}, {false, true, false}, {false, true, false}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        // The result is discarded because the refused step fails on purpose. Rows 3 and 4 match,
        // since the refused change leaves the members untouched.
        locked([&](ServerState& s) { (void)persist_document(s.store, steps[i].change); });
        std::optional<Guarded<ServerState>::Lock> held;
        // held keeps the state lock during the checks, so app_.members is read while the lock is
        // taken, as during a save.
        run([&]() -> boost::asio::awaitable<void> { held.emplace(co_await app_.state->lock()); });
        // "bm_" is a prefix of both ids and must never match, which shows lookups compare whole
        // ids.
        const char* ids[] = {"bm_a", "bm_b", "bm_"};
        for (std::size_t j = 0; j < std::size(ids); ++j) {
            EXPECT_EQ(app_.members->contains(ids[j]), expected[i][j]) << steps[i].name << ": " << ids[j];
            EXPECT_EQ(is_member((*held)->store.document(), ids[j]), member[i][j]) << steps[i].name << ": " << ids[j];
        }
    }
}

}  // namespace
}  // namespace bm
