// The image routes driven directly (no transport): owner rule, upload window, permit, content-addressed files,
// removal of unreferenced files, snapshots and stored-image replies.
#include "images/image_routes.hpp"

#include <functional>
#include <thread>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/random.hpp"
#include "connections/outbound_drain.hpp"
#include "image_fixtures.hpp"
#include "images/internal/routes.hpp"
#include "net/received_body.hpp"
#include "runtime/lock_turns.hpp"
#include "server/app_state.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
namespace fx = bm::fixtures;

// Unix seconds: SetUp hands it to the manual clock times 1000, and the upload window's start is
// later compared against it in seconds.
constexpr std::uint64_t kNow = 1'700'000'000;
// The authorization expiry every change gets by default, one hour after kNow; passing kNow itself
// makes a change expire at once.
constexpr std::int64_t kExpiry = kNow + 3600;
constexpr const char* kCommunity = "9d2b7c1e-5f4a-4b3c-8d2e-1f0a9b8c7d6e";

// Only change() fills json; get() keeps the raw response because its body is served from a file.
struct Reply {
    std::string error;  // empty on success
    HttpResponse response;
    Json json;
};

// Each test gets a fresh directory, a community whose owner is bm_owner with Bob as a second
// member, and an app state driven by a manual clock.
class ImageRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock starts at kNow so audit timestamps and the upload window come out the same on
        // every run.
        clock_.set_unix_millis(kNow * 1000);
        // A random suffix keeps parallel test runs from sharing a directory.
        dir_ = fs::temp_directory_path() / ("image_routes_" + new_uuid_v4());
        fs::create_directories(dir_);
        CommunityStore store;
        store.path = dir_ / "community.enc";
        store.storage_key = Bytes(32, 0x42);
        // The seeded document has no branding or expressions key; the tests read them as null
        // until a change writes them.
        store.document_ForTest() = Json{
            {"id", kCommunity}, {"name", "Brindle"}, {"ownerId", "bm_owner"},
            {"members", Json::array({Json{{"id", "bm_owner"}, {"name", "Owner"}, {"roleIds", Json::array()}},
                                     Json{{"id", "bm_bob"}, {"name", "Bob"}, {"roleIds", Json::array()}}})},
            {"roles", Json::array()}, {"rooms", Json::array()}, {"events", Json::array()},
            {"audit", Json::array()}, {"access", Json{{"passwordHash", ""}, {"revision", 0}, {"approved", Json::object()}}},
            {"transfer", nullptr},
        };
        // The clock is passed unowned, so clock_ is declared before app_ and outlives it.
        app_ = build_app_state(IceSettings{}, Json{{"id", kCommunity}}, dir_, std::move(store),
                               unowned_clock(clock_));
        // Content addressing gives the same bytes the same hash, so tests that put this one PNG
        // twice can expect one shared file.
        icon_png_ = fx::png(fx::pattern(40, 30));
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        fs::remove_all(dir_, ec);
    }

    Json& document() { return state().store.document_ForTest(); }
    // The lock is released when the coroutine ends, so the returned reference is only used between
    // runs, when nothing else is running on io_.
    ServerState& state() {
        ServerState* out = nullptr;
        run([&]() -> boost::asio::awaitable<void> {
            auto lock = co_await app_.state->lock();
            out = &*lock;
        });
        return *out;
    }

    template <class F>
    void run(F body) {
        // run() returns once the context runs out of work and leaves it stopped; without restart
        // every later run would return at once without running the body.
        io_.restart();
        boost::asio::co_spawn(io_, body, boost::asio::detached);
        // Blocks until the spawned coroutine and all its work finish, so the lambdas may capture
        // locals by reference.
        io_.run();
    }

    Reply change(std::string method, std::string path, std::string body = {}, HeaderList headers = {},
                 std::string member = "bm_owner", std::int64_t expiry = kExpiry) {
        Reply out;
        run([&]() -> boost::asio::awaitable<void> {
            auto call = handle_image_change(app_, member, expiry, method, path, headers, body);
            Result<HttpResponse> r = co_await std::move(call);
            // On failure only the message is kept, response stays default and json stays null.
            if (!r) {
                out.error = r.error().message;
                co_return;
            }
            out.response = std::move(*r);
            // Successful changes always reply with JSON, so the body is parsed here for every
            // test.
            out.json = Json::parse(out.response.body);
        });
        return out;
    }

    // A PUT of the icon with `between` on the lock hold right after the change's own checks.
    Reply put_icon_meeting(const std::function<void(ServerState&)>& between) {
        Reply out;
        // The response itself is not kept: only the error or the parsed body is needed by the
        // authorization test.
        test::run_with_change_between<ServerState>(
            io_, *app_.state,
            [&]() -> boost::asio::awaitable<void> {
                auto call = handle_image_change(app_, "bm_owner", kExpiry, "PUT", "/branding/icon",
                                                HeaderList{{"content-type", "image/png"}}, icon_png_);
                Result<HttpResponse> r = co_await std::move(call);
                if (!r) out.error = r.error().message;
                else out.json = Json::parse(r->body);
            },
            between);
        return out;
    }

    Reply put_png(std::string path, const std::string& png, std::string member = "bm_owner") {
        // The content type goes in exactly as image/png; a type with parameters is refused, as
        // ProcessingFailureStoresNothing shows.
        return change("PUT", std::move(path), png, {{"content-type", "image/png"}}, std::move(member));
    }
    Reply get(std::string method, std::string path) {
        Reply out;
        run([&]() -> boost::asio::awaitable<void> {
            // The method is passed through so HEAD and refused methods go down the same path as
            // GET.
            auto call = serve_stored_image(app_, method, path);
            Result<HttpResponse> r = co_await std::move(call);
            if (!r) out.error = r.error().message;
            else out.response = std::move(*r);
        });
        return out;
    }

    std::vector<std::string> files(const std::string& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error_code form a missing folder gives an empty range, so files() of a folder
        // no change created yet returns an empty list instead of throwing.
        for (const auto& e : fs::directory_iterator(dir_ / folder, ec)) names.push_back(e.path().filename().string());
        // Sorted so lists compare equal regardless of directory order.
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string hash_of(const std::string& url) {
        // Takes the 64 characters after the last slash: "/branding/icon/<hash>.webp" gives
        // "<hash>" without ".webp".
        const std::size_t slash = url.rfind('/');
        return url.substr(slash + 1, 64);
    }

    // One I/O context for the whole test, destroyed after the runtime: a pool thread may still drop its handle on
    // a job's reply channel (bound to this context) after the awaiting coroutine has finished.
    boost::asio::io_context io_;
    Runtime runtime_{1, 2};  // the blocking pool the routes run their jobs on
    // Declared before app_, which holds it unowned, so it is destroyed after the app state.
    ManualClock clock_;
    fs::path dir_;
    AppState app_;
    std::string icon_png_;
};

TEST_F(ImageRoutes, OwnerSetsBrandingAndExpressionsMembersSeeAndFetchThem) {
    // Bob is registered as a live connection with the sender half, so the snapshots broadcast
    // after each change can be read back from receiver.
    auto [sender, receiver] = make_outbound_queue();
    state().live_connections.emplace(new_connection_id(),
                                     ConnectionEntry{Json{{"id", "bm_bob"}, {"name", "Bob"}}, sender, new_closed_flag(), true});

    const Reply icon = put_png("/branding/icon", icon_png_);
    ASSERT_EQ(icon.error, "");
    // A branding change replies with the whole branding object, the untouched banner as null, plus
    // serverId.
    const std::string icon_path = icon.json["branding"]["icon"];
    EXPECT_EQ(icon.json, (Json{{"branding", {{"banner", nullptr}, {"icon", icon_path}}}, {"serverId", kCommunity}}));
    EXPECT_EQ(icon_path, "/branding/icon/" + hash_of(icon_path) + ".webp");
    // The URL and the stored name differ: the URL is /branding/icon/<hash>.webp, the file on disk
    // is icon-<hash>.webp.
    EXPECT_EQ(files("branding"), std::vector<std::string>{"icon-" + hash_of(icon_path) + ".webp"});

    const Reply banner = change("PUT", "/branding/banner", fx::jpeg(fx::pattern(200, 100)), {{"content-type", "image/jpeg"}});
    ASSERT_EQ(banner.error, "");
    // Changing the banner leaves the icon reply field as it was.
    EXPECT_EQ(banner.json["branding"]["icon"], icon_path);

    const Reply emoji = put_png("/expressions/emoji/party_1", fx::png(fx::pattern(16, 16)));
    ASSERT_EQ(emoji.error, "");
    // Expression changes reply only with ok, unlike branding changes.
    EXPECT_EQ(emoji.json, (Json{{"ok", true}}));
    // No content-type header is sent for the GIF, and it is still accepted.
    const Reply gif = change("PUT", "/expressions/gif/dance", fx::gif_animation(32, 32, 3));
    ASSERT_EQ(gif.error, "");
    // Expressions are listed in upload order, each with a generated hyphenated UUID as id.
    const Json& list = document()["expressions"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "party_1");
    EXPECT_EQ(list[0]["kind"], "emoji");
    EXPECT_TRUE(parse_hyphenated_uuid(list[0]["id"].get<std::string>()).ok());
    EXPECT_EQ(list[1]["kind"], "gif");
    // Four changes give four audit entries; the timestamp is the manual clock's time in ISO form
    // with milliseconds.
    EXPECT_EQ(document()["audit"].size(), 4u);
    EXPECT_EQ(document()["audit"][0], (Json{{"action", "image.changed"}, {"userId", "bm_owner"},
                                           {"at", "2023-11-14T22:13:20.000Z"}}));

    // Bob got a snapshot after each change; the last one shows all four images.
    Json last;
    // Drains the queue to empty, keeping only the latest snapshot.
    while (auto m = test::pop_json(receiver))
        if ((*m)["type"] == "snapshot") last = *m;
    ASSERT_FALSE(last.is_null());
    EXPECT_EQ(last["snapshot"]["branding"]["icon"], icon_path);
    EXPECT_EQ(last["snapshot"]["expressions"], list);

    // Fetches one branding URL and one expression URL, since the two kinds live in different
    // folders.
    for (const std::string& path : std::vector<std::string>{icon_path, list[1]["path"].get<std::string>()}) {
        const Reply got = get("GET", path);
        ASSERT_EQ(got.error, "") << path;
        EXPECT_EQ(got.response.status, 200);
        EXPECT_EQ(got.response.headers, (HeaderList{{"content-type", "image/webp"},
                                                    {"cache-control", "public, max-age=86400, immutable"},
                                                    {"cross-origin-resource-policy", "cross-origin"}}));
        // received_body reads the served file, so this checks that what is stored on disk is a
        // decodable WebP.
        EXPECT_EQ(fx::decode_webp(test::received_body(got.response)).ok, true);
        const Reply head = get("HEAD", path);
        EXPECT_EQ(head.response.headers, got.response.headers);
        EXPECT_EQ(head.response.body, "");
        // HEAD announces the length GET sends.
        ASSERT_TRUE(head.response.file && got.response.file);
        // HEAD carries the same file as GET but sends no body, so its length matches what GET
        // sends.
        EXPECT_EQ(head.response.file->size(), got.response.file->size());
    }
}

TEST_F(ImageRoutes, StoredImagesAreServedOnlyWhileReferred) {
    const std::string path = put_png("/branding/banner", icon_png_).json["branding"]["banner"];
    const std::string hash = hash_of(path);
    // A file named like an icon with the banner's hash now exists but is referred to by nothing,
    // so serving must check references, not file presence.
    std::ofstream(dir_ / "branding" / ("icon-" + hash + ".webp")) << "stray";
    // A well-formed hash that no image refers to.
    const std::string zeros(64, '0');
    struct Case {
        std::string method, path, error;
    };
    const Case cases[] = {
        {"GET", path, ""},
        {"GET", "/branding/icon/" + hash + ".webp", "Image not found"},  // the file exists, nothing refers to it
        {"GET", "/expressions/" + zeros + ".webp", "Image not found"},
        {"POST", path, "Unsupported method"},
        {"PUT", "/expressions/" + zeros + ".webp", "Unsupported method"},
    };
    // Only the error is compared; the success case is covered by the first case's empty message.
    for (const Case& c : cases) EXPECT_EQ(get(c.method, c.path).error, c.error) << c.method << " " << c.path;
}

TEST_F(ImageRoutes, RefusalsBeforeAnyImageWork) {
    // 150 dummy entries is enough for the library to count as full for both kinds.
    for (int i = 0; i < 150; ++i)
        document()["expressions"].push_back(
            Json{{"id", std::to_string(i)}, {"name", "e" + std::to_string(i)}, {"kind", "emoji"}, {"path", "/x"}});
    document()["members"].push_back(Json{{"id", "bm_ghost"}});
    struct Case {
        std::string name, method, path, member;
        HeaderList headers;
        std::string error;
    };
    // Any content-encoding header is refused, even Identity written with a capital letter.
    const Case cases[] = {
        {"patch", "PATCH", "/branding/icon", "bm_owner", {}, "Unsupported method"},
        {"not the owner", "PUT", "/branding/icon", "bm_bob", {}, "Only the owner can change images"},
        {"gzip", "PUT", "/branding/icon", "bm_owner", {{"content-encoding", "gzip"}}, "Compressed uploads unsupported"},
        {"Identity", "PUT", "/branding/icon", "bm_owner", {{"content-encoding", "Identity"}},
         "Compressed uploads unsupported"},
        {"library full", "PUT", "/expressions/emoji/new_one", "bm_owner", {}, "Expression already exists or library is full"},
        {"library full, gif too", "PUT", "/expressions/gif/e1", "bm_owner", {}, "Expression already exists or library is full"},
    };
    // The body is not an image, so each of these errors must come before any decoding, or the
    // format error would appear instead.
    for (const Case& c : cases)
        EXPECT_EQ(change(c.method, c.path, "not an image", c.headers, c.member).error, c.error) << c.name;
    // Four of those passed the owner check and counted in the window.
    EXPECT_EQ(state().upload_window.count, 4u);
    // With 150 expressions a DELETE still works.
    EXPECT_EQ(change("DELETE", "/expressions/emoji/e7").error, "");
    EXPECT_EQ(document()["expressions"].size(), 149u);

    document()["ownerId"] = "bm_nobody";  // an owner who is not a member
    // The owner check needs the owner to be a member as well, so an ownerId matching the caller is
    // not enough.
    EXPECT_EQ(change("DELETE", "/branding/icon", "", {}, "bm_nobody").error, "Only the owner can change images");
}

TEST_F(ImageRoutes, DuplicateExpressionIsRefusedPerKind) {
    ASSERT_EQ(put_png("/expressions/emoji/wave", icon_png_).error, "");
    // A second emoji of the same name is refused with the same message as a full library.
    EXPECT_EQ(put_png("/expressions/emoji/wave", icon_png_).error, "Expression already exists or library is full");
    // Names are unique per kind: a GIF may reuse an emoji's name.
    EXPECT_EQ(change("PUT", "/expressions/gif/wave", fx::gif_animation(8, 8, 2)).error, "");
}

TEST_F(ImageRoutes, UploadWindowAllowsTenChangesPerMinute) {
    // Deleting a banner that was never set still succeeds and still counts in the window.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(change("DELETE", "/branding/banner").error, "") << i;
    EXPECT_EQ(change("DELETE", "/branding/banner").error, "Upload budget exceeded");
    clock_.advance(std::chrono::seconds(59));
    // 59 seconds after the first change the window is still the one that started at kNow.
    EXPECT_EQ(change("DELETE", "/branding/banner").error, "Upload budget exceeded");
    clock_.advance(std::chrono::seconds(1));
    // At exactly 60 seconds the old window has ended and this change opens a new one.
    EXPECT_EQ(change("DELETE", "/branding/banner").error, "");
    // The new window starts at the time of the change that opened it, kNow + 60 seconds.
    EXPECT_EQ(state().upload_window.start, kNow + 60);
}

TEST_F(ImageRoutes, OnePermitForTheWholeServer) {
    // Taking the only permit by hand makes every change find the processor busy.
    std::optional<Permit> held = app_.image_jobs->try_acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(put_png("/branding/icon", icon_png_).error, "Image processing busy");
    // A busy refusal happens before the upload window counts the change.
    EXPECT_EQ(state().upload_window.count, 0u);
    held.reset();
    EXPECT_EQ(put_png("/branding/icon", icon_png_).error, "");
    // The change gives its permit back when done: one permit exists for the whole server.
    EXPECT_EQ(app_.image_jobs->available(), 1u);
}

TEST_F(ImageRoutes, AJobThatOutlivesItsWaitKeepsThePermitUntilItEnds) {
    // A large banner takes far longer than a 1 ms wait.
    const std::string big = fx::jpeg(fx::pattern(2048, 2048));
    std::string first;
    run([&]() -> boost::asio::awaitable<void> {
        HeaderList headers{{"content-type", "image/jpeg"}};
        // Waits only 1 ms for the job, far less than decoding a 2048 by 2048 JPEG takes.
        auto change = handle_image_change_waiting(app_, "bm_owner", kExpiry, "PUT", "/branding/banner",
                                                  std::move(headers), big, std::chrono::milliseconds(1));
        Result<HttpResponse> r = co_await std::move(change);
        first = r ? std::string("ok") : r.error().message;
    });
    EXPECT_EQ(first, "Image processing timed out");
    // The timed-out job still holds the permit while it keeps running on the pool.
    EXPECT_EQ(put_png("/branding/icon", icon_png_).error, "Image processing busy");
    // Polls for up to 600 times 50 ms, 30 seconds, for the pool thread to finish and release the
    // permit.
    for (int i = 0; i < 600 && app_.image_jobs->available() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the job runs on a real thread
    ASSERT_EQ(app_.image_jobs->available(), 1u);
    EXPECT_EQ(put_png("/branding/icon", icon_png_).error, "");
    // The late result was never stored or referred to.
    EXPECT_TRUE(document()["branding"]["banner"].is_null());
    // The only file left is the icon just put.
    EXPECT_EQ(files("branding").size(), 1u);
}

TEST_F(ImageRoutes, ProcessingFailureStoresNothing) {
    // The bytes are a valid PNG, but the content type carries a parameter and is refused with the
    // format message.
    EXPECT_EQ(change("PUT", "/branding/icon", icon_png_, {{"content-type", "image/png; q=1"}}).error,
              "Choose a still PNG, JPEG or WebP");
    EXPECT_TRUE(files("branding").empty());
    // A failed processing writes no audit entry.
    EXPECT_EQ(document()["audit"].size(), 0u);
}

TEST_F(ImageRoutes, SharedFilesGoWhenTheLastReferenceGoes) {
    const std::string png = fx::png(fx::pattern(20, 20));
    ASSERT_EQ(put_png("/expressions/emoji/first", png).error, "");
    ASSERT_EQ(put_png("/expressions/emoji/second", png).error, "");
    const Json& list = document()["expressions"];
    ASSERT_EQ(list.size(), 2u);
    // Two names with identical bytes refer to one content-addressed path.
    EXPECT_EQ(list[0]["path"], list[1]["path"]);
    EXPECT_EQ(files("expressions").size(), 1u);
    ASSERT_EQ(change("DELETE", "/expressions/emoji/first").error, "");
    // The file survives while the second expression still refers to it.
    EXPECT_EQ(files("expressions").size(), 1u);
    ASSERT_EQ(change("DELETE", "/expressions/emoji/second").error, "");
    EXPECT_TRUE(files("expressions").empty());
    // Deleting what is not there succeeds and is still recorded.
    const std::size_t audits = document()["audit"].size();
    // Deleting an absent GIF still replies ok.
    EXPECT_EQ(change("DELETE", "/expressions/gif/nothing").json, (Json{{"ok", true}}));
    EXPECT_EQ(document()["audit"].size(), audits + 1);
}

TEST_F(ImageRoutes, SameIconTwiceKeepsOneFileAndStillRecords) {
    const std::string first = put_png("/branding/icon", icon_png_).json["branding"]["icon"];
    const std::string second = put_png("/branding/icon", icon_png_).json["branding"]["icon"];
    // Identical bytes give the same URL, so the second put reuses the file.
    EXPECT_EQ(first, second);
    EXPECT_EQ(files("branding").size(), 1u);
    // Each put is audited even when nothing visible changed.
    EXPECT_EQ(document()["audit"].size(), 2u);
}

TEST_F(ImageRoutes, DeletingTheBannerRemovesItsFile) {
    ASSERT_EQ(put_png("/branding/banner", icon_png_).error, "");
    ASSERT_EQ(put_png("/branding/icon", icon_png_).error, "");
    // The picture is identical, but the prefixes differ, so two files exist.
    ASSERT_EQ(files("branding").size(), 2u);  // the same picture under both prefixes
    const Reply r = change("DELETE", "/branding/banner");
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.json["branding"]["banner"].is_null());
    ASSERT_EQ(files("branding").size(), 1u);
    // The scan keeps the icon's file because the icon still refers to it.
    EXPECT_TRUE(files("branding")[0].starts_with("icon-"));
}

TEST_F(ImageRoutes, RemovalScanLeavesOtherNamesAlone) {
    // A hash nothing refers to, so any file the scan recognises under it is removed.
    const std::string hash(64, 'a');
    fs::create_directories(dir_ / "branding");
    fs::create_directories(dir_ / "expressions");
    // Only the exact form prefix-hash.webp with an icon or banner prefix is the scan's concern:
    // the .bak suffix, the logo prefix and notes.txt stay, and the unreferenced banner file goes.
    for (const std::string& name : std::vector<std::string>{"icon-" + hash + ".webp.bak", "notes.txt", "logo-" + hash + ".webp",
                                    "banner-" + hash + ".webp"})
        std::ofstream(dir_ / "branding" / name) << "x";
    // In expressions only bare <hash>.webp is scanned; an extra character before or after the hash
    // keeps a name out of it.
    for (const std::string& name : std::vector<std::string>{hash + ".webp", hash + "A.webp", "x" + hash + ".webp"})
        std::ofstream(dir_ / "expressions" / name) << "x";
    // Deleting an unset icon still succeeds and triggers the scan.
    ASSERT_EQ(change("DELETE", "/branding/icon").error, "");
    EXPECT_EQ(files("branding"),
              (std::vector<std::string>{"icon-" + hash + ".webp.bak", "logo-" + hash + ".webp", "notes.txt"}));
    EXPECT_EQ(files("expressions"), (std::vector<std::string>{hash + "A.webp", "x" + hash + ".webp"}));
}

TEST_F(ImageRoutes, ExpiredTokenLeavesTheFileForTheNextScan) {
    // An expiry equal to the current time already counts as expired.
    EXPECT_EQ(change("PUT", "/branding/icon", icon_png_, {{"content-type", "image/png"}}, "bm_owner", kNow).error,
              "Image authorization expired");
    // The processed file was written before the refusal and is left on disk.
    EXPECT_EQ(files("branding").size(), 1u);
    EXPECT_TRUE(document()["branding"].is_null());
    ASSERT_EQ(change("DELETE", "/branding/banner").error, "");
    // The next successful change's scan removes the orphan even though it touched the banner, not
    // the icon.
    EXPECT_TRUE(files("branding").empty());
}

// The authorization is read again on the document the change meets when it is committed: what changed while the
// image was processed refuses it, and the stored file waits for the next successful change's scan.
TEST_F(ImageRoutes, AuthorizationLostDuringTheUploadRefusesTheChange) {
    struct Case {
        const char* label;
        std::function<void(ServerState&)> between;
        const char* error;
    };
    const Case cases[] = {
        {"nothing changed", [](ServerState&) {}, ""},
        {"ownership moved", [](ServerState& s) { s.store.document_ForTest()["ownerId"] = "bm_bob"; },
         "Image authorization expired"},
        {"token ran out", [this](ServerState&) { clock_.set_unix_millis(kExpiry * 1000); },
         "Image authorization expired"},
    };
    for (const Case& c : cases) {
        // Each case resets what the previous one changed: clock, owner and branding.
        clock_.set_unix_millis(kNow * 1000);
        document()["ownerId"] = "bm_owner";
        document()["branding"] = nullptr;
        // Audit count before the put, to check that refused changes add nothing.
        const std::size_t audits = document()["audit"].size();
        const Reply r = put_icon_meeting(c.between);
        EXPECT_EQ(r.error, c.error) << c.label;
        // The processed file is written in every case, including refused ones.
        EXPECT_EQ(files("branding").size(), 1u) << c.label;
        // An empty error string marks the case expected to succeed.
        if (*c.error != '\0') {
            EXPECT_TRUE(document()["branding"].is_null()) << c.label;
            EXPECT_EQ(document()["audit"].size(), audits) << c.label;
        } else {
            EXPECT_EQ(r.json["branding"]["icon"], document()["branding"]["icon"]) << c.label;
            EXPECT_EQ(r.json["serverId"], kCommunity) << c.label;
        }
        // Whatever the outcome, the next successful change's scan leaves no file nothing refers to.
        clock_.set_unix_millis(kNow * 1000);
        document()["ownerId"] = "bm_owner";
        // A delete as the restored owner is the next successful change, and its scan clears
        // whatever file the case left.
        ASSERT_EQ(change("DELETE", "/branding/icon").error, "") << c.label;
        EXPECT_TRUE(files("branding").empty()) << c.label;
        // The permit is back in every case, refused or not.
        EXPECT_EQ(app_.image_jobs->available(), 1u) << c.label;
    }
}

TEST_F(ImageRoutes, AnExistingContentFileIsUsedAsItIs) {
    const std::string path = put_png("/branding/icon", icon_png_).json["branding"]["icon"];
    const fs::path file = dir_ / "branding" / ("icon-" + hash_of(path) + ".webp");
    // Overwrites the stored content file so later reads show whether it was rewritten.
    std::ofstream(file, std::ios::trunc) << "kept";
    ASSERT_EQ(change("DELETE", "/branding/icon").error, "");
    // Restores the file under the same hash-derived name, with content that does not match the
    // hash.
    std::ofstream(file) << "kept";  // removed by the scan; put back by hand
    // The put finds a file already named by the hash and uses it without writing, which is why GET
    // below returns "kept".
    ASSERT_EQ(put_png("/branding/icon", icon_png_).error, "");
    EXPECT_EQ(test::received_body(get("GET", path).response), "kept");
    // No temporary file is left behind.
    EXPECT_EQ(files("branding").size(), 1u);
}

}  // namespace
}  // namespace bm
