// Every route that changes the community, driven through its real entry (the socket message handler or the route
// table), checked for the same follow-ups of the one commit: nothing is saved or visible when the save fails;
// otherwise the store file holds the change, the owner's connection sees one broadcast of the route's kind, the
// relay-access sweep runs where the route sweeps, and the audit list gains the route's entry where it records one.
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "api_fixture.hpp"
#include "image_fixtures.hpp"
#include "runtime/runtime.hpp"
#include "server/commit.hpp"
#include "server/socket_messages.hpp"
#include "store/store_file.hpp"

namespace bm::test {
namespace {

constexpr const char* kGeneral = "a1111111-1111-4111-8111-111111111111";

class CommitRoutes : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        app_.data_dir = std::make_shared<const fs::path>(dir_);
        document()["rooms"] = Json::array({Json{{"id", kGeneral}, {"name", "general"}, {"type", "chat"},
                                                {"creatorId", owner_.member_id}, {"topic", ""}}});
    }

    // A socket message of `member` through the whole socket handling, from a session that is not registered, so
    // the watcher's queue holds only what the commit makes visible.
    std::string socket_message(const MemberIdentity& member, Json message) {
        SocketSession session{new_connection_id(), Json{{"id", member.member_id}, {"name", "Member"}},
                              kNowSeconds + 600, true};
        Status handled = run(handle_socket_message(app_, session, message, clock_));
        return handled ? "ok" : "fail: " + handled.error().message;
    }
    static std::string http(const Result<HttpResponse>& reply) {
        if (!reply) return "fail: " + reply.error().message;
        return reply->status == 200 ? "ok" : outcome(reply);
    }

    std::string rename(const std::string& name) {
        const Json claims =
            management_ticket_claims(kCommunity, kIssuer, owner_.member_id, "owner:configure", kNowSeconds, 300);
        const std::string body = dump_compact(Json{{"name", name}});
        return http(call("POST", "/platform/ownership", bearer(signer_->sign(claims)), body));
    }
    std::string upload(std::uint64_t size) {
        Result<HttpResponse> created =
            call_as(alice_, "POST", "/files", dump_compact(Json{{"roomId", kGeneral}, {"size", size}}));
        return created ? std::string(str_field(Json::parse(created->body), "id")) : "";
    }
    std::string last_upload() {
        std::string id;
        for (const auto& [key, value] : document()["files"].items()) id = key;
        return id;
    }

    Json on_disk() {
        std::ifstream in(dir_ / "community.enc", std::ios::binary);
        const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
        auto opened = open_store(bytes, Bytes(32, 0x42));
        return opened ? *opened : Json();
    }

    // Runs `route` with the commit order held (as by another batch) until its change waits in the queue, then
    // `meanwhile` on the state, then lets the change be committed. Gives the route's outcome.
    std::string committed_after(const std::function<boost::asio::awaitable<std::string>()>& route,
                                const std::function<void(ServerState&)>& meanwhile) {
        ServerState& shared = state();
        boost::asio::io_context& io = ApiFixture::io();
        std::optional<SaveOrder::Turn> order;
        std::optional<std::string> out;
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { order.emplace(co_await app_.commits->order().take()); },
            boost::asio::detached);
        io.restart();
        io.poll();
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                auto routed = route();  // named: see the g++ 12 note
                out.emplace(co_await std::move(routed));
            },
            boost::asio::detached);
        io.restart();
        while (!out && app_.commits->order().waiting() == 0) io.run_one();
        EXPECT_FALSE(out.has_value()) << "the route ended before its change was queued: " << out.value_or("");
        meanwhile(shared);
        order.reset();
        io.restart();
        io.run();
        return out.value_or("unfinished");
    }
    boost::asio::awaitable<std::string> routed(const MemberIdentity& member, std::string method, std::string path,
                                               std::string body, HeaderList headers = {}) {
        headers.emplace_back("authorization", "Bearer " + token(member));
        ApiRequest request{app_, std::move(method), std::move(path), "", std::move(headers), std::move(body)};
        auto routing = route_api(std::move(request), gif_);
        co_return http(co_await std::move(routing));
    }

    Runtime runtime_{1, 2};  // the blocking pool of password and image jobs
};

TEST_F(CommitRoutes, EveryChangingRouteHasTheSameFollowUps) {
    enum class Seen { envelope, snapshot, nothing };
    struct Case {
        const char* name;
        std::function<void()> setup;  // saved before the route runs
        std::function<std::string()> route;
        Seen seen;
        bool sweeps;
        const char* audit;  // the entry the route appends; nullptr: none
    };
    const std::string png = fixtures::png(fixtures::pattern(40, 30));
    const std::vector<Case> cases = {
        {"socket envelope", nullptr,
         [this] {
             return socket_message(owner_, Json{{"type", "envelope"}, {"id", new_uuid_v4()}, {"roomId", kGeneral},
                                                    {"kind", "init"}, {"data", "QUJD"}});
         },
         Seen::envelope, true, nullptr},
        {"socket room command", nullptr,
         [this] {
             return socket_message(owner_, Json{{"type", "createRoom"}, {"name", "ideas"}, {"roomType", "chat"}});
         },
         Seen::snapshot, true, "createRoom"},
        {"leave", nullptr, [this] { return http(call_as(alice_, "POST", "/membership/leave")); },
         Seen::snapshot, false, "member.left"},
        {"password set",
         nullptr,
         [this] {
             return http(call_as(owner_, "POST", "/access/password", R"({"password":"correct horse"})"));
         },
         Seen::snapshot, true, "server.password.changed"},
        {"password cleared", [this] { protect_with_password("correct horse"); },
         [this] { return http(call_as(owner_, "POST", "/access/password", R"({"password":""})")); },
         Seen::snapshot, true, "server.password.changed"},
        {"access approval", [this] { protect_with_password("correct horse"); },
         [this] {
             return http(call_as(alice_, "POST", "/access", R"({"password":"correct horse"})"));
         },
         Seen::nothing, false, nullptr},
        {"rename", nullptr, [this] { return rename("Hall"); }, Seen::snapshot, false, "updateServer"},
        {"image set", nullptr,
         [this, png] {
             return http(call("PUT", "/branding/icon",
                                {{"authorization", "Bearer " + token(owner_)}, {"content-type", "image/png"}}, png));
         },
         Seen::snapshot, false, "image.changed"},
        {"image removed", nullptr,
         [this] { return http(call_as(owner_, "DELETE", "/branding/banner")); }, Seen::snapshot,
         false, "image.changed"},
        {"file created", nullptr, [this] { return upload(1).empty() ? "fail" : "ok"; },
         Seen::nothing, false, nullptr},
        {"file completed",
         [this] {
             const std::string id = upload(1);
             ASSERT_EQ(http(call_as(alice_, "PUT", "/files/" + id + "/0", std::string(29, 'x'))), "ok");
         },
         [this] { return http(call_as(alice_, "POST", "/files/" + last_upload() + "/complete")); },
         Seen::nothing, false, nullptr},
        {"file removed", [this] { upload(1); },
         [this] { return http(call_as(alice_, "DELETE", "/files/" + last_upload())); },
         Seen::nothing, false, nullptr},
        {"file chunk stored", [this] { upload(1); },
         [this] { return http(call_as(alice_, "PUT", "/files/" + last_upload() + "/0", std::string(29, 'x'))); },
         Seen::nothing, false, nullptr},
        {"file limits set", nullptr,
         [this] {
             return http(call_as(owner_, "PUT", "/files/limits", R"({"maxFileBytes":0,"storageBytes":0})"));
         },
         Seen::nothing, false, nullptr},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();  // each case on a community of its own
        SetUp();
        if (c.setup) c.setup();
        LiveSocket watcher = connect(owner_);
        // A call place whose connection is gone: any relay-access sweep ends i
        const ConnectionId ghost = new_connection_id();
        VoiceParticipant place;
        place.user_id = bob_.member_id;
        place.room_id = kGeneral;
        place.session_id = "s-ghost";
        state().voice_registry.participants[ghost] = place;

        // A save that cannot happen: nothing changes and nothing becomes visible.
        const Json before = whole_document(state().store);
        const fs::path store_path = state().store.path;
        state().store.path = dir_ / "absent" / "community.enc";
        EXPECT_NE(c.route(), "ok");
        EXPECT_EQ(whole_document(state().store), before);
        EXPECT_EQ(watcher.types(), std::vector<std::string>());
        EXPECT_TRUE(state().voice_registry.participants.contains(ghost));

        state().store.path = store_path;
        const std::size_t audit_before = document()["audit"].size();
        ASSERT_EQ(c.route(), "ok");
        EXPECT_EQ(on_disk(), whole_document(state().store));  // saved, and memory is the saved document

        const std::vector<std::string> types = watcher.types();
        const auto count = [&](const char* type) { return std::count(types.begin(), types.end(), type); };
        EXPECT_EQ(count("envelope"), c.seen == Seen::envelope ? 1 : 0);
        EXPECT_EQ(count("snapshot"), c.seen == Seen::snapshot ? 1 : 0);
        EXPECT_EQ(!state().voice_registry.participants.contains(ghost), c.sweeps);

        const Json& audit = document()["audit"];
        if (c.audit != nullptr) {
            ASSERT_EQ(audit.size(), audit_before + 1);
            EXPECT_EQ(audit.back()["action"], c.audit);
            EXPECT_EQ(audit.back()["at"], "2023-11-14T22:13:20.000Z");
        } else {
            EXPECT_EQ(audit.size(), audit_before);
        }
    }
}

// Each route's rule is read again on the document its change meets in the commit queue: a condition that changed
// after the route's early look refuses the change with the sentence the commit gives it, and nothing is saved.
TEST_F(CommitRoutes, EveryRuledRouteReadsItsRuleAgainWhenCommitted) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<boost::asio::awaitable<std::string>()> route;
        std::function<void(ServerState&)> meanwhile;
        const char* refusal;
    };
    const std::string png = fixtures::png(fixtures::pattern(40, 30));
    const auto owner_moves = [this](ServerState& s) { s.store.document_ForTest()["ownerId"] = bob_.member_id; };
    const std::vector<Case> cases = {
        {"image set", nullptr,
         [&] { return routed(owner_, "PUT", "/branding/icon", png, {{"content-type", "image/png"}}); }, owner_moves,
         "fail: Image authorization expired"},
        {"image removed", nullptr, [&] { return routed(owner_, "DELETE", "/branding/banner", ""); }, owner_moves,
         "fail: Image authorization expired"},
        {"password set", nullptr,
         [&] { return routed(owner_, "POST", "/access/password", R"({"password":"correct horse"})"); }, owner_moves,
         "fail: Owner changed"},
        {"access approval", [this] { protect_with_password("correct horse"); },
         [&] { return routed(alice_, "POST", "/access", R"({"password":"correct horse"})"); },
         [](ServerState& s) { s.store.document_ForTest()["access"]["revision"] = 4; }, "fail: Access changed. Try again."},
        {"file limits set", nullptr,
         [&] { return routed(owner_, "PUT", "/files/limits", R"({"maxFileBytes":0,"storageBytes":0})"); },
         owner_moves, "fail: Owner required"},
        {"file created", nullptr,
         [&] { return routed(alice_, "POST", "/files", dump_compact(Json{{"roomId", kGeneral}, {"size", 1}})); },
         [](ServerState& s) { s.store.document_ForTest()["access"]["passwordHash"] = "$argon2id$x"; },
         "fail: Password required"},
    };
    for (const Case& c : cases) {
        for (const bool changed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (changed ? ", changed meanwhile" : ""));
            TearDown();  // each run on a community of its own
            SetUp();
            if (c.setup) c.setup();
            const Json disk_before = on_disk();
            Json expected;
            const std::string outcome = committed_after(c.route, [&](ServerState& s) {
                if (changed) c.meanwhile(s);
                expected = whole_document(s.store);
            });
            if (!changed) {
                EXPECT_EQ(outcome, "ok");
                continue;
            }
            EXPECT_EQ(outcome, c.refusal);
            EXPECT_EQ(whole_document(state().store), expected);  // nothing of the refused change
            EXPECT_EQ(on_disk(), disk_before);
        }
    }
}

}  // namespace
}  // namespace bm::test
