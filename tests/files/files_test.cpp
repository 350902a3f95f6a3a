// The /files routes driven through handle_files over a temporary data folder, with the clock and the
// free-space figure in the test's hands.
#include "files/files.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>

#include "common/random.hpp"
#include "net/received_body.hpp"
#include "store/file_records.hpp"
#include "store/held_save.hpp"
#include "store/store_file.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Fixed Unix time in seconds that the manual clock starts at; every record created here carries it
// as its "created" value.
constexpr std::int64_t kNow = 1741064767;
const std::string kGeneral = "11111111-1111-4111-8111-111111111111";
const std::string kQuiet = "22222222-2222-4222-8222-222222222222";  // chat room where Carol may not send
const std::string kCall = "33333333-3333-4333-8333-333333333333";
const std::string kEveryone = "44444444-4444-4444-8444-444444444444";
// Default free-space figure (2^40 bytes), large enough that no disk check refuses unless a test
// lowers free_.
constexpr std::uint64_t kPlenty = 1ull << 40;

// Builds a member-specific overwrite that allows nothing and denies the single named permission,
// so only that member loses that right in that room.
Json overwrite(const std::string& member, const char* denied) {
    return Json{{"type", "member"}, {"targetId", member}, {"allow", Json::array()}, {"deny", {denied}}};
}

// A member with no roles of their own, so the @everyone role alone grants their permissions.
Json member(const std::string& id) { return Json{{"id", id}, {"name", id}, {"roleIds", Json::array()}}; }

// The outcome of one request: "ok" for a 200 reply, else the failure's sentence.
std::string outcome(const Result<HttpResponse>& reply) {
    // A failed Result carries its message; a reply that is not 200 is reported by its status, so
    // an unexpected status never passes as "ok".
    if (!reply) return reply.error().message;
    return reply->status == 200 ? "ok" : "status " + std::to_string(reply->status);
}

// Gives each chunk the exact length the routes expect for that index. Filling it with one
// character makes chunks tell apart: put_all fills chunk i with 'a' + i.
std::string chunk_body(std::uint64_t size, std::uint64_t index, char fill) {
    return std::string(chunk_body_length(size, index), fill);
}

// Owner, Alice and Bob see and send everywhere; Eve may not see #general; Carol may not send in #quiet.
class FilesRoutes : public ::testing::Test {
public:
    // Each SetUp makes a fresh mkdtemp folder, sets the clock to kNow, and builds a store document
    // with an owner, five members, one @everyone role granting view, send and connect, and three
    // rooms. The document has no "files" key yet.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "bm-files-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern then names the created folder.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The clock counts milliseconds, so kNow seconds times 1000 makes the routes see kNow as
        // the current second.
        clock_.set_unix_millis(static_cast<std::uint64_t>(kNow) * 1000);

        CommunityStore store;
        store.path = dir_ / "community.enc";
        store.storage_key = Bytes(32, 0x42);
        store.clock = &clock_;
        store.document_ForTest() = Json{
            {"id", "c0ffee00-0000-4000-8000-000000000001"},
            {"name", "Den"},
            {"ownerId", "bm_owner"},
            {"members", Json::array({member("bm_owner"), member("bm_alice"), member("bm_bob"), member("bm_eve"),
                                     member("bm_carol")})},
            {"roles", Json::array({Json{{"id", kEveryone}, {"name", "@everyone"},
                                        {"permissions", {"viewChannel", "sendMessages", "connect"}},
                                        {"position", 0}}})},
            {"rooms", Json::array({
                Json{{"id", kGeneral}, {"name", "general"}, {"type", "chat"},
                     {"overwrites", Json::array({overwrite("bm_eve", "viewChannel")})}},
                Json{{"id", kQuiet}, {"name", "quiet"}, {"type", "chat"},
                     {"overwrites", Json::array({overwrite("bm_carol", "sendMessages")})}},
                Json{{"id", kCall}, {"name", "call"}, {"type", "call"}, {"overwrites", Json::array()}},
            })},
            {"events", Json::array()},
            {"audit", Json::array()},
            {"access", Json{{"passwordHash", ""}, {"revision", 0}, {"approved", Json::object()}}},
        };
        // The store is moved into the app state, so later reads go through state() rather than the
        // local store.
        app_ = build_app_state(IceSettings{}, Json::object(), dir_, std::move(store), unowned_clock(clock_));
        // Replaces the volume query: it checks that the routes only ask about dir_/files, runs the
        // optional hook, then reports free_. Tests steer disk checks through free_ alone.
        env_.free_space = [this](const fs::path& folder) -> Result<std::uint64_t> {
            EXPECT_EQ(folder, dir_ / "files");
            if (while_unlocked_) while_unlocked_(*this);
            return free_;
        };
    }
    // The error_code overload keeps a folder that is already gone, or a failed removal, from
    // throwing during teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Runs one request to completion on a private io_context: the coroutine stores the handler's
    // Result, and run() returns once no work is left, so out is filled before it is read.
    Result<HttpResponse> call(const std::string& who, const std::string& method, const std::string& path,
                              std::string body = "") {
        asio::io_context io;
        std::optional<Result<HttpResponse>> out;
        auto run = [&]() -> asio::awaitable<void> {
            // The path parsed as the route table parses it.
            auto request = handle_files_with(env_, app_, who, method, parse_files_path(path), std::move(body));
            out.emplace(co_await std::move(request));
        };
        asio::co_spawn(io, run(), asio::detached);
        io.run();
        return std::move(*out);
    }

    // Tests run single-threaded with nobody holding the lock: reach the state directly.
    ServerState& state() {
        ServerState* out = nullptr;
        asio::io_context io;
        auto reach = [&]() -> asio::awaitable<void> {
            auto lock = co_await app_.state->lock();
            out = &*lock;
        };
        asio::co_spawn(io, reach(), asio::detached);
        io.run();
        return *out;
    }
    // The in-memory document the routes read and change; tests edit it to set up states that
    // requests could not reach.
    Json& document() { return state().store.document_ForTest(); }
    // Reads the encrypted store file and opens it with the same storage key. Comparing it with
    // document() shows whether a change was actually saved.
    Json on_disk() {
        std::ifstream in(state().store.path, std::ios::binary);
        auto opened = open_store(Bytes(std::istreambuf_iterator<char>(in), {}), state().store.storage_key);
        EXPECT_TRUE(opened.ok());
        return opened.ok() ? *opened : Json();
    }
    // Returns a copy of one file record, so later changes to the document do not affect values
    // already taken.
    Json record(const std::string& id) { return document()["files"][id]; }
    // Chunk files are named "<id>-<index>" inside the files folder beside the store; several tests
    // check for these exact paths.
    fs::path chunk_file(const std::string& id, std::uint64_t index) {
        return dir_ / "files" / (id + "-" + std::to_string(index));
    }
    std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // POSTs a creation and returns the new upload's id. The EXPECT records any refusal, and an
    // empty id comes back so the test goes on.
    std::string create(std::uint64_t size, const std::string& who = "bm_alice", const std::string& room = kGeneral) {
        Result<HttpResponse> reply = call(who, "POST", "/files", dump_compact(Json{{"roomId", room}, {"size", size}}));
        EXPECT_EQ(outcome(reply), "ok");
        if (!reply) return "";
        return Json::parse(reply->body)["id"].get<std::string>();
    }
    // Uploads every chunk in order with its exact length. An ASSERT failure returns only from this
    // helper, not from the calling test.
    void put_all(const std::string& id, std::uint64_t size, const std::string& who = "bm_alice") {
        for (std::uint64_t i = 0; i < chunk_count(size); ++i) {
            ASSERT_EQ(outcome(call(who, "PUT", "/files/" + id + "/" + std::to_string(i), chunk_body(size, i, 'a' + i))),
                      "ok");
        }
    }
    // Creates, fills and completes an upload as Alice, so the record ends with complete set to
    // true.
    std::string finished(std::uint64_t size) {
        const std::string id = create(size);
        put_all(id, size);
        EXPECT_EQ(outcome(call("bm_alice", "POST", "/files/" + id + "/complete")), "ok");
        return id;
    }
    // An unfinished record written straight into the document, as an earlier server would have left it.
    void plant(const std::string& id, std::int64_t created, const std::string& owner, std::uint64_t reserved,
               std::uint64_t written, std::uint64_t next) {
        // The size equals the reserved figure. The caller picks written and next, so an upload can
        // hold any amount of reservation without its chunks existing on disk.
        document()["files"][id] = Json{{"created", created}, {"room", kGeneral}, {"owner", owner},
                                       {"size", reserved},   {"reserved", reserved}, {"written", written},
                                       {"next", next},       {"complete", false}};
    }

    Runtime runtime_{1, 2};  // the blocking pool chunks are written on
    // Runs at each free-space query, which a chunk write makes between reading the document and committing.
    std::function<void(FilesRoutes&)> while_unlocked_;
    // The temporary data folder; the store file and the "files" folder both live directly inside
    // it.
    fs::path dir_;
    ManualClock clock_;
    AppState app_;
    FilesEnv env_;
    // Free-space figure the stubbed query reports; tests lower it to reach the disk checks.
    std::uint64_t free_ = kPlenty;
};

TEST_F(FilesRoutes, UploadCompleteAndDownloadEveryChunk) {
    // One byte over two chunks gives three chunks: two full ones of 524316 bytes and a last one of
    // 29. The reservation is 1048577 + 3 × 28 = 1048661.
    const std::uint64_t size = 2 * CHUNK_SIZE + 1;
    const std::string id = create(size);
    // The id survives a parse and reformat unchanged, so creation returns ids in canonical form.
    EXPECT_EQ(id, format_uuid(*parse_uuid(id)));
    EXPECT_EQ(record(id), Json::parse(R"({"complete":false,"created":1741064767,"next":0,"owner":"bm_alice",
        "reserved":1048661,"room":")" + kGeneral + R"(","size":1048577,"written":0})"));

    put_all(id, size);
    // Until completion even a member who can view the room cannot download any chunk.
    EXPECT_EQ(outcome(call("bm_bob", "GET", "/files/" + id + "/0")), "File unavailable");
    EXPECT_EQ(outcome(call("bm_alice", "POST", "/files/" + id + "/complete")), "ok");
    // Written now equals the reservation, since each stored chunk counts its full length with
    // overhead.
    EXPECT_EQ(record(id)["written"], 1048661);
    EXPECT_EQ(record(id)["next"], 3);
    EXPECT_EQ(record(id)["complete"], true);
    // Completion is saved: the encrypted file matches the in-memory document.
    EXPECT_TRUE(json_equal(on_disk(), document()));

    for (std::uint64_t i = 0; i < 3; ++i) {
        Result<HttpResponse> got = call("bm_bob", "GET", "/files/" + id + "/" + std::to_string(i));
        ASSERT_EQ(outcome(got), "ok");
        EXPECT_TRUE(test::received_body(*got) == chunk_body(size, i, 'a' + i)) << i;
        EXPECT_EQ(got->headers, (HeaderList{{"content-type", "application/octet-stream"},
                                            {"content-disposition", "attachment"},
                                            {"cache-control", "no-store"}}));
    }
    // Eve is denied viewChannel in #general, so she is refused chunks of files in that room.
    EXPECT_EQ(outcome(call("bm_eve", "GET", "/files/" + id + "/0")), "Channel access denied");
    // Only indexes 0 to 2 exist for three chunks.
    EXPECT_EQ(outcome(call("bm_bob", "GET", "/files/" + id + "/3")), "Invalid chunk");
    // Completing again passes the same checks.
    EXPECT_EQ(outcome(call("bm_alice", "POST", "/files/" + id + "/complete")), "ok");
}

TEST_F(FilesRoutes, JsonRepliesAreSortedAndTyped) {
    // Size 1 needs a single chunk of 29 bytes, the 28 bytes of per-chunk overhead plus the one
    // byte of data.
    Result<HttpResponse> created = call("bm_alice", "POST", "/files", R"({"roomId":")" + kGeneral + R"(","size":1})");
    ASSERT_EQ(outcome(created), "ok");
    EXPECT_EQ(*created->header("content-type"), "application/json");
    const std::string id = Json::parse(created->body)["id"];
    Result<HttpResponse> put = call("bm_alice", "PUT", "/files/" + id + "/0", std::string(29, 'x'));
    ASSERT_EQ(outcome(put), "ok");
    // Success replies on the write routes are the compact JSON object shown, with nothing else in
    // it.
    EXPECT_EQ(put->body, R"({"ok":true})");
}

TEST_F(FilesRoutes, CommonChecksComeFirst) {
    const std::string id = finished(10);
    // bm_stranger is not in the members list; membership is checked before the path is looked at.
    EXPECT_EQ(outcome(call("bm_stranger", "GET", "/files/limits")), "Membership required");
    // Once a password hash is set, a member needs an entry in access.approved before any file
    // route answers.
    document()["access"]["passwordHash"] = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA";
    EXPECT_EQ(outcome(call("bm_bob", "GET", "/files/" + id + "/0")), "Password required");
    document()["access"]["approved"]["bm_bob"] = true;
    EXPECT_EQ(outcome(call("bm_bob", "GET", "/files/" + id + "/0")), "ok");
    // The owner is served with no approval entry, so the password check does not apply to the
    // owner.
    EXPECT_EQ(outcome(call("bm_owner", "GET", "/files/" + id + "/0")), "ok");
}

TEST_F(FilesRoutes, CreateRefusesAtEachBoundary) {
    // An existing complete upload uses 1000 bytes; an unfinished one of Bob's holds 300 more, 100 written.
    struct Case {
        std::string label;
        std::function<void(FilesRoutes&)> arrange;
        Json body;
        std::string expected;
    };
    // A 1000-byte file reserves 1028 bytes: one chunk with its 28 bytes of overhead.
    const std::uint64_t size = 1000;
    const std::uint64_t reserved = 1028;
    // Bob's pending reservation is large enough that Alice's quarter of the free space never bites here.
    const std::uint64_t used = 5100;
    // Pending is what unfinished uploads still expect to write: 4100 reserved minus 100 written.
    const std::uint64_t pending = 4000;
    auto limits = [](Json value) { return [value](FilesRoutes& t) { t.document()["fileLimits"] = value; }; };
    auto free = [](std::uint64_t bytes) { return [bytes](FilesRoutes& t) { t.free_ = bytes; }; };
    auto body = [](Json size_value, std::string room = kGeneral) { return Json{{"roomId", room}, {"size", size_value}}; };
    // A maxFileBytes or storageBytes of 0 sets no limit. A size must be an integer-typed JSON
    // number from 1 to 2^53 − 1. The room is checked before the size, and the free space must be
    // strictly above pending + reservation + DISK_HEADROOM.
    const Case cases[] = {
        {"no limits", nullptr, body(size), "ok"},
        {"size 0", nullptr, body(0), "Invalid size"},
        {"size 2^53", nullptr, body(9007199254740992ull), "Invalid size"},
        {"size 2^53 - 1", free(UINT64_MAX), body(9007199254740991ull), "ok"},
        {"fraction", nullptr, body(1.5), "Invalid size"},
        {"whole float", nullptr, Json::parse(R"({"roomId":")" + kGeneral + R"(","size":1.0})"), "Invalid size"},
        {"negative", nullptr, body(-1), "Invalid size"},
        {"text", nullptr, body("5"), "Invalid size"},
        {"missing size", nullptr, Json{{"roomId", kGeneral}}, "Invalid size"},
        {"call room", nullptr, body(size, kCall), "Channel access denied"},
        {"unknown room", nullptr, body(size, "nope"), "Channel access denied"},
        {"room not text", nullptr, Json{{"roomId", 5}, {"size", size}}, "Channel access denied"},
        {"body not an object", nullptr, Json::array({1}), "Channel access denied"},
        {"room before size", nullptr, body(0, kCall), "Channel access denied"},
        {"max equals size", limits({{"maxFileBytes", size}, {"storageBytes", 0}}), body(size), "ok"},
        {"max below size", limits({{"maxFileBytes", size - 1}, {"storageBytes", 0}}), body(size),
         "File exceeds server limit"},
        {"max odd reads as none", limits({{"maxFileBytes", "1"}, {"storageBytes", 0}}), body(size), "ok"},
        {"budget exactly met", limits({{"maxFileBytes", 0}, {"storageBytes", used + reserved}}), body(size), "ok"},
        {"budget one short", limits({{"maxFileBytes", 0}, {"storageBytes", used + reserved - 1}}), body(size),
         "Storage budget exhausted"},
        {"free space at the headroom", free(pending + reserved + DISK_HEADROOM), body(size),
         "Insufficient disk space"},
        {"free space one above", free(pending + reserved + DISK_HEADROOM + 1), body(size), "ok"},
        {"free space below pending", free(pending - 1), body(size), "Insufficient disk space"},
    };
    // Each case calls SetUp again for a fresh folder and document, and TearDown removes that
    // folder afterwards.
    for (const Case& c : cases) {
        SetUp();
        // Replaces whatever files the document held with exactly the two records the case figures
        // assume.
        document()["files"] = Json::object();
        // A complete upload: 972 bytes of data plus 28 bytes of overhead, all written. It counts
        // toward used bytes but holds no pending space.
        document()["files"]["aaaaaaaa-0000-4000-8000-000000000001"] =
            Json{{"created", kNow}, {"room", kGeneral}, {"owner", "bm_bob"}, {"size", 972}, {"reserved", 1000},
                 {"written", 1000}, {"next", 1}, {"complete", true}};
        plant("aaaaaaaa-0000-4000-8000-000000000002", kNow, "bm_bob", 4100, 100, 1);
        // A case without an arrange step runs with no limits and the default plenty of free space.
        if (c.arrange) c.arrange(*this);
        const Json before = document();
        Result<HttpResponse> reply = call("bm_alice", "POST", "/files", dump_compact(c.body));
        EXPECT_EQ(outcome(reply), c.expected) << c.label;
        // A refused creation adds no record and an accepted one adds exactly one, so nothing is
        // half-created on refusal.
        EXPECT_EQ(document()["files"].size(), before["files"].size() + (c.expected == "ok" ? 1 : 0)) << c.label;
        TearDown();
    }
}

// The quarter is taken from the free space minus DISK_HEADROOM and compared with all of one
// member's pending reservations plus the new one. Here that is 40000 / 4 = 10000 bytes.
TEST_F(FilesRoutes, NoMemberReservesMoreThanAQuarterOfTheFreeSpace) {
    free_ = DISK_HEADROOM + 4 * 10000;  // a quarter: 10000 bytes beyond the headroom
    plant("aaaaaaaa-0000-4000-8000-000000000001", kNow, "bm_alice", 9000, 1000, 1);  // 8000 still to come
    // Written equals reserved, so nothing is still expected from this one.
    plant("aaaaaaaa-0000-4000-8000-000000000002", kNow, "bm_alice", 5000, 5000, 1);  // all written: holds nothing
    document()["files"]["aaaaaaaa-0000-4000-8000-000000000003"] =
        Json{{"created", kNow}, {"room", kGeneral}, {"owner", "bm_alice"}, {"size", 9000}, {"reserved", 9000},
             {"written", 0}, {"next", 0}, {"complete", true}};  // complete: holds nothing
    auto post = [&](const std::string& who, std::uint64_t size) {
        return outcome(call(who, "POST", "/files", dump_compact(Json{{"roomId", kGeneral}, {"size", size}})));
    };
    EXPECT_EQ(post("bm_alice", 2000 - CHUNK_OVERHEAD + 1), "Insufficient disk space");  // 8000 + 2001
    EXPECT_EQ(post("bm_alice", 2000 - CHUNK_OVERHEAD), "ok");                           // exactly the quarter
    // After the accepted 2000, Alice's pending is exactly 10000, so even a 1-byte file, which
    // reserves 29, goes over.
    EXPECT_EQ(post("bm_alice", 1), "Insufficient disk space");
    // Others still have the rest.
    EXPECT_EQ(post("bm_bob", 10000 - CHUNK_OVERHEAD), "ok");
}

TEST_F(FilesRoutes, CreateNeedsViewAndSendInTheRoom) {
    // Eve cannot view #general; creation needs the right to view the room.
    EXPECT_EQ(outcome(call("bm_eve", "POST", "/files", R"({"roomId":")" + kGeneral + R"(","size":1})")),
              "Channel access denied");
    // Carol is denied sendMessages in #quiet only, so the same request in #general succeeds.
    EXPECT_EQ(outcome(call("bm_carol", "POST", "/files", R"({"roomId":")" + kQuiet + R"(","size":1})")),
              "Channel access denied");
    EXPECT_EQ(outcome(call("bm_carol", "POST", "/files", R"({"roomId":")" + kGeneral + R"(","size":1})")), "ok");
}

TEST_F(FilesRoutes, TenUnfinishedUploadsAreTheMostUnlessThePurgeFreesSome) {
    // Nine unfinished uploads of Alice's, each of one byte.
    for (int i = 0; i < 9; ++i) create(1);
    finished(1);  // complete uploads do not count
    create(1);    // the tenth unfinished one
    EXPECT_EQ(outcome(call("bm_alice", "POST", "/files", R"({"roomId":")" + kGeneral + R"(","size":1})")),
              "Too many unfinished uploads");
    // The cap is per member, so Bob can still create while Alice is at ten.
    EXPECT_EQ(outcome(call("bm_bob", "POST", "/files", R"({"roomId":")" + kGeneral + R"(","size":1})")), "ok");

    // One second past the lifetime, every unfinished upload created at kNow has expired, Bob's
    // included.
    clock_.advance(std::chrono::seconds(UPLOAD_TTL + 1));
    EXPECT_EQ(outcome(call("bm_alice", "POST", "/files", R"({"roomId":")" + kGeneral + R"(","size":1})")), "ok");
    // The creation purged all of Alice's expired uploads before counting, so only the new one
    // remains unfinished. Her completed upload does not count.
    EXPECT_EQ(unfinished_upload_count(document(), "bm_alice"), 1u);
    EXPECT_EQ(unfinished_upload_count(document(), "bm_bob"), 0u);  // Bob's went with the purge as well
}

TEST_F(FilesRoutes, LimitsReportAndChange) {
    // With nothing pending, availableBytes reports this figure unchanged; replies list their keys
    // in alphabetical order.
    free_ = 123456789;
    Result<HttpResponse> fresh = call("bm_bob", "GET", "/files/limits");
    ASSERT_EQ(outcome(fresh), "ok");
    EXPECT_EQ(fresh->body, R"({"availableBytes":123456789,"maxFileBytes":0,"storageBytes":0,"usedBytes":0})");

    finished(1000);  // 1028 bytes used
    struct Case {
        std::string who;
        std::string method;
        std::string body;
        std::string expected;
    };
    // Only the owner may PUT limits, and the route supports only GET and PUT. A PUT needs both
    // keys as integer-typed numbers from 0 to 2^53 − 1, and a budget of at least the 1028 bytes
    // already used. Unparseable JSON fails with some other error.
    const Case cases[] = {
        {"bm_alice", "PUT", R"({"maxFileBytes":1,"storageBytes":0})", "Owner required"},
        {"bm_owner", "POST", "{}", "Unsupported method"},
        {"bm_owner", "DELETE", "", "Unsupported method"},
        {"bm_owner", "PUT", "not json", ""},
        {"bm_owner", "PUT", R"([1,2])", "Invalid limit"},
        {"bm_owner", "PUT", R"({"maxFileBytes":1})", "Invalid limit"},
        {"bm_owner", "PUT", R"({"maxFileBytes":1.5,"storageBytes":0})", "Invalid limit"},
        {"bm_owner", "PUT", R"({"maxFileBytes":1e3,"storageBytes":0})", "Invalid limit"},
        {"bm_owner", "PUT", R"({"maxFileBytes":-1,"storageBytes":0})", "Invalid limit"},
        {"bm_owner", "PUT", R"({"maxFileBytes":"1","storageBytes":0})", "Invalid limit"},
        {"bm_owner", "PUT", R"({"maxFileBytes":0,"storageBytes":9007199254740992})", "Invalid limit"},
        {"bm_owner", "PUT", R"({"maxFileBytes":0,"storageBytes":1027})", "Budget below existing storage"},
        {"bm_owner", "PUT", R"({"maxFileBytes":9007199254740991,"storageBytes":1028})", "ok"},
        {"bm_owner", "PUT", R"({"maxFileBytes":0,"storageBytes":0})", "ok"},
    };
    for (const Case& c : cases) {
        const Json before = document();
        Result<HttpResponse> reply = call(c.who, c.method, "/files/limits", c.body);
        // An empty expected string only requires a failure; its message is not checked.
        if (c.expected.empty()) {
            EXPECT_FALSE(reply.ok()) << c.body;
        } else {
            EXPECT_EQ(outcome(reply), c.expected) << c.method << " " << c.body;
        }
        // Every refused change must leave the document exactly as it was.
        if (c.expected != "ok") {
            EXPECT_TRUE(json_equal(document(), before)) << c.body;
        }
    }

    // Keys other than the two limits are kept in the stored fileLimits object rather than dropped.
    Result<HttpResponse> set =
        call("bm_owner", "PUT", "/files/limits", R"({"maxFileBytes":5000,"storageBytes":90000,"note":"kept"})");
    ASSERT_EQ(outcome(set), "ok");
    // usedBytes counts the completed 1000-byte file's 1028 reserved bytes.
    EXPECT_EQ(set->body, R"({"availableBytes":123456789,"maxFileBytes":5000,"storageBytes":90000,"usedBytes":1028})");
    EXPECT_EQ(on_disk()["fileLimits"], Json::parse(R"({"maxFileBytes":5000,"storageBytes":90000,"note":"kept"})"));

    // A limits object missing maxFileBytes is reported with a null there, not with 0.
    document()["fileLimits"] = Json{{"storageBytes", 7}};
    EXPECT_EQ(call("bm_bob", "GET", "/files/limits")->body,
              R"({"availableBytes":123456789,"maxFileBytes":null,"storageBytes":7,"usedBytes":1028})");
}

TEST_F(FilesRoutes, ChunksArriveInOrderOnceAtTheirExactSize) {
    const std::uint64_t size = CHUNK_SIZE + 1;  // chunks of 524316 and 29 bytes
    const std::string id = create(size);
    const std::string base = "/files/" + id + "/";
    struct Step {
        std::string who;
        std::string piece;
        std::size_t length;
        std::string expected;
    };
    // Only index next, sent by the uploader, with exactly its expected length, is accepted. Any
    // other index within range, a repeat, or another member gets "Upload closed", while an index
    // past the last chunk gets "Invalid chunk".
    const Step steps[] = {
        {"bm_alice", "1", 29, "Upload closed"},          // before chunk 0
        {"bm_bob", "0", 524316, "Upload closed"},        // not the uploader
        {"bm_alice", "0", 524315, "Invalid chunk size"},  // undersized
        {"bm_alice", "0", 524317, "Invalid chunk size"},  // oversized
        {"bm_alice", "2", 29, "Invalid chunk"},
        {"bm_alice", "0", 524316, "ok"},
        {"bm_alice", "0", 524316, "Upload closed"},  // written twice
        {"bm_alice", "1", 30, "Invalid chunk size"},
        {"bm_alice", "1", 28, "Invalid chunk size"},
        {"bm_alice", "1", 29, "ok"},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(outcome(call(s.who, "PUT", base + s.piece, std::string(s.length, 'z'))), s.expected)
            << s.who << " " << s.piece << " " << s.length;
    }
    // Completion by anyone but the uploader is reported as incomplete, even though every chunk is
    // in.
    EXPECT_EQ(outcome(call("bm_bob", "POST", base + "complete")), "Upload incomplete");
    EXPECT_EQ(outcome(call("bm_alice", "POST", base + "complete")), "ok");
    // Once complete, the upload takes no more chunks.
    EXPECT_EQ(outcome(call("bm_alice", "PUT", base + "1", std::string(29, 'z'))), "Upload closed");
}

TEST_F(FilesRoutes, CompleteNeedsEveryChunk) {
    const std::string id = create(CHUNK_SIZE + 1);
    EXPECT_EQ(outcome(call("bm_alice", "PUT", "/files/" + id + "/0", chunk_body(CHUNK_SIZE + 1, 0, 'a'))), "ok");
    // Only chunk 0 of two has arrived, so next is 1, short of the two chunks needed.
    EXPECT_EQ(outcome(call("bm_alice", "POST", "/files/" + id + "/complete")), "Upload incomplete");
    // Completion needs an integer-typed next equal to the chunk count; 2.0 is a float and does not
    // qualify.
    document()["files"][id]["next"] = 2.0;  // a count that is not an integer is no count
    EXPECT_EQ(outcome(call("bm_alice", "POST", "/files/" + id + "/complete")), "Upload incomplete");
}

TEST_F(FilesRoutes, SendingRightIsCheckedOnEveryWrite) {
    const std::string id = create(1, "bm_carol");
    // rooms[0] is #general, where Carol's upload lives; she now loses sendMessages there after
    // creating it.
    document()["rooms"][0]["overwrites"].push_back(overwrite("bm_carol", "sendMessages"));
    EXPECT_EQ(outcome(call("bm_carol", "PUT", "/files/" + id + "/0", std::string(29, 'c'))), "Upload closed");
    // With the count forced to look finished, the missing send right still makes completion report
    // "Upload incomplete".
    document()["files"][id]["next"] = 1;
    EXPECT_EQ(outcome(call("bm_carol", "POST", "/files/" + id + "/complete")), "Upload incomplete");
}

TEST_F(FilesRoutes, DiskFullAtTheHeadroom) {
    const std::string id = create(1);
    // A chunk write needs strictly more free space than its length plus DISK_HEADROOM; exactly
    // that much is refused.
    free_ = 29 + DISK_HEADROOM;
    EXPECT_EQ(outcome(call("bm_alice", "PUT", "/files/" + id + "/0", std::string(29, 'x'))), "Disk full");
    // The refusal comes before any chunk file is made.
    EXPECT_FALSE(fs::exists(chunk_file(id, 0)));
    free_ = 29 + DISK_HEADROOM + 1;
    EXPECT_EQ(outcome(call("bm_alice", "PUT", "/files/" + id + "/0", std::string(29, 'x'))), "ok");
}

TEST_F(FilesRoutes, FreeSpaceFailureFailsTheRequest) {
    // Both limits and creation ask for free space, and both pass its failure message through
    // unchanged.
    env_.free_space = [](const fs::path&) -> Result<std::uint64_t> { return Failure("statvfs failed"); };
    EXPECT_EQ(outcome(call("bm_bob", "GET", "/files/limits")), "statvfs failed");
    EXPECT_EQ(outcome(call("bm_bob", "POST", "/files", R"({"roomId":")" + kGeneral + R"(","size":1})")),
              "statvfs failed");
}

TEST_F(FilesRoutes, ALeftoverFileAtTheExpectedIndexIsReplaced) {
    const std::string id = create(1);
    // A file already sitting at the expected index, longer than the chunk, stands for an earlier
    // failed write.
    std::ofstream(chunk_file(id, 0)) << "partial from a failed attempt, longer than the chunk";
    ASSERT_EQ(outcome(call("bm_alice", "PUT", "/files/" + id + "/0", std::string(29, 'n'))), "ok");
    // The stored chunk is exactly the new 29 bytes, so the old file was replaced, not written over
    // in part.
    EXPECT_EQ(read(chunk_file(id, 0)), std::string(29, 'n'));
}

TEST_F(FilesRoutes, AFailedProgressSaveLeavesNoChunkFile) {
    const std::string id = create(1);
    const Json before = document();
    const fs::path store_path = state().store.path;
    // A store path inside a folder that does not exist makes the next save fail.
    state().store.path = dir_ / "absent" / "community.enc";
    const Result<HttpResponse> reply = call("bm_alice", "PUT", "/files/" + id + "/0", std::string(29, 'x'));
    EXPECT_FALSE(reply.ok());
    // When the record's save fails, the chunk file already written is removed again.
    EXPECT_FALSE(fs::exists(chunk_file(id, 0)));
    EXPECT_TRUE(json_equal(document(), before));
    state().store.path = store_path;
    // With the path restored, the file on disk still holds the record as it was before the failed
    // PUT.
    EXPECT_TRUE(json_equal(on_disk(), before));
    // The record still expects the same index.
    EXPECT_EQ(outcome(call("bm_alice", "PUT", "/files/" + id + "/0", std::string(29, 'x'))), "ok");
}

// A chunk PUT whose request is cut off (an HTTP/2 stream reset cancels its handler) while its record's save is in
// flight keeps the /files lock until that save has settled; a retry of the same chunk at once then reads the
// record that counts it, is refused, and leaves the chunk file in place.
TEST_F(FilesRoutes, AChunkPutCutOffDuringItsSaveThenRetriedKeepsTheChunk) {
    // A 1-byte upload has one 29-byte chunk, so the first accepted PUT moves next to 1.
    const std::string id = create(1);
    const std::string path = "/files/" + id + "/0";
    // HeldSave holds the store's save open until release(), so a request can be caught partway
    // through saving its record.
    test::HeldSave save(state().store);
    asio::io_context io;
    asio::cancellation_signal cut_off;
    std::optional<std::string> first, retry;
    auto put = [&](std::optional<std::string>& out, char fill) -> asio::awaitable<void> {
        auto request = handle_files_with(env_, app_, "bm_alice", "PUT", parse_files_path(path), std::string(29, fill));
        try {
            Result<HttpResponse> reply = co_await std::move(request);
            out = outcome(reply);
        } catch (const boost::system::system_error&) {
            out = "cut off";
        }
    };
    // The first PUT is bound to cut_off, so emitting it cancels that coroutine while it waits.
    asio::co_spawn(io, put(first, 'a'), asio::bind_cancellation_slot(cut_off.slot(), asio::detached));
    // The chunk is written on the blocking pool, then its record waits in the save on the writer thread.
    ASSERT_TRUE(save.wait_until_held(io));
    // Terminal cancellation surfaces in the first PUT as a system_error, which the lambda records
    // as "cut off".
    cut_off.emit(asio::cancellation_type::terminal);
    asio::co_spawn(io, put(retry, 'b'), asio::detached);
    // io.restart is needed because the io_context returned from its earlier run and must be reset
    // before it can poll again.
    io.restart();
    // poll runs only handlers that are ready. Neither request finishing shows that the retry is
    // still waiting for the /files lock the cut-off request holds.
    io.poll();
    EXPECT_FALSE(first.has_value()) << "the cut-off request let go of the /files lock before its save settled";
    EXPECT_FALSE(retry.has_value());

    save.release();
    io.restart();
    // After release, the held save finishes, the first request ends, and the retry gets the lock
    // and reads next = 1.
    io.run();
    EXPECT_EQ(first, "cut off");
    EXPECT_EQ(retry, "Upload closed");
    EXPECT_EQ(record(id)["next"], 1);
    EXPECT_EQ(on_disk()["files"][id]["next"], 1);
    // The chunk written by the cut-off request ('a') is the one kept; the retry with 'b' left it
    // in place.
    EXPECT_EQ(read(chunk_file(id, 0)), std::string(29, 'a'));
}

// A chunk is written without the state lock: what changed meanwhile is read again when its record is committed.
TEST_F(FilesRoutes, RulesChangedWhileAChunkIsWrittenRefuseItsRecord) {
    struct Case {
        const char* label;
        std::function<void(Json&)> change;
        const char* expected;
    };
    // Each change runs during the chunk write's free-space query, after the record was read and
    // before it is committed. The later checks then see the change and refuse with that check's
    // message.
    const Case cases[] = {
        {"sending right withdrawn",
         [](Json& doc) { doc["rooms"][0]["overwrites"].push_back(overwrite("bm_alice", "sendMessages")); },
         "Upload closed"},
        {"member gone",
         [](Json& doc) {
             auto& members = doc["members"];
             members.erase(std::remove_if(members.begin(), members.end(),
                                          [](const Json& m) { return m["id"] == "bm_alice"; }),
                           members.end());
         },
         "Membership required"},
        {"room deleted", [](Json& doc) { doc["rooms"].erase(doc["rooms"].begin()); }, "Channel access denied"},
        {"password set", [](Json& doc) { doc["access"]["passwordHash"] = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"; },
         "Password required"},
    };
    const Json start = document();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case starts from the same document, so changes made by earlier cases do not carry
        // over.
        document() = start;
        // Creation also queries free space, so the hook is cleared first to keep the change from
        // landing during create.
        while_unlocked_ = nullptr;
        const std::string id = create(1);
        // The record as saved before the PUT; a refused commit must leave both copies equal to it.
        const Json saved_record = on_disk()["files"][id];
        while_unlocked_ = [&](FilesRoutes& t) { c.change(t.document()); };
        EXPECT_EQ(outcome(call("bm_alice", "PUT", "/files/" + id + "/0", std::string(29, 'x'))), c.expected);
        // The chunk written without the lock is removed when its record is refused.
        EXPECT_FALSE(fs::exists(chunk_file(id, 0)));
        EXPECT_EQ(record(id), saved_record);
        EXPECT_EQ(on_disk()["files"][id], saved_record);
    }
}

TEST_F(FilesRoutes, CancelRemovesFilesAndRecordOfOwnUnfinishedUploads) {
    const std::uint64_t size = CHUNK_SIZE + 1;
    const std::string id = create(size);
    ASSERT_EQ(outcome(call("bm_alice", "PUT", "/files/" + id + "/0", chunk_body(size, 0, 'a'))), "ok");
    // A stray file at index next, as a failed write would leave, is removed by the cancel as well.
    std::ofstream(chunk_file(id, 1)) << "partial";  // a failed write at `next`
    // Only the uploader may cancel, and only while the upload is unfinished.
    EXPECT_EQ(outcome(call("bm_bob", "DELETE", "/files/" + id)), "Only your unfinished uploads can be cancelled");
    EXPECT_EQ(outcome(call("bm_alice", "DELETE", "/files/" + id)), "ok");
    EXPECT_FALSE(fs::exists(chunk_file(id, 0)));
    EXPECT_FALSE(fs::exists(chunk_file(id, 1)));
    EXPECT_FALSE(on_disk()["files"].contains(id));
    // After the cancel the id is unknown, so a second cancel finds nothing.
    EXPECT_EQ(outcome(call("bm_alice", "DELETE", "/files/" + id)), "File unavailable");

    const std::string done = finished(1);
    // Completed uploads cannot be cancelled, and their chunk files stay.
    EXPECT_EQ(outcome(call("bm_alice", "DELETE", "/files/" + done)), "Only your unfinished uploads can be cancelled");
    EXPECT_TRUE(fs::exists(chunk_file(done, 0)));
}

TEST_F(FilesRoutes, ACancelSavesTheRemovalBeforeDeletingAnyChunk) {
    // A failed save keeps the whole upload: record and chunks.
    const std::string id = create(CHUNK_SIZE + 1);
    ASSERT_EQ(outcome(call("bm_alice", "PUT", "/files/" + id + "/0", chunk_body(CHUNK_SIZE + 1, 0, 'a'))), "ok");
    const fs::path store_path = state().store.path;
    state().store.path = dir_ / "absent" / "community.enc";
    // The removal cannot be saved, so the cancel fails before it deletes any chunk.
    EXPECT_FALSE(call("bm_alice", "DELETE", "/files/" + id).ok());
    state().store.path = store_path;
    EXPECT_TRUE(on_disk()["files"].contains(id));
    EXPECT_EQ(read(chunk_file(id, 0)), chunk_body(CHUNK_SIZE + 1, 0, 'a'));
    // The kept upload still takes its next chunk, so the failed cancel left its progress intact.
    ASSERT_EQ(outcome(call("bm_alice", "PUT", "/files/" + id + "/1", chunk_body(CHUNK_SIZE + 1, 1, 'b'))), "ok");

    // Once the removal is saved the upload is gone, even when a chunk cannot be deleted; start-up sweeps what
    // stays behind.
    fs::remove(chunk_file(id, 1));
    // A non-empty folder at the chunk's path cannot be removed like a file, so this chunk deletion
    // fails.
    fs::create_directories(chunk_file(id, 1) / "inside");  // unlink refuses a folder
    // The cancel still succeeds once the removal is saved, despite the chunk that could not be
    // deleted.
    EXPECT_EQ(outcome(call("bm_alice", "DELETE", "/files/" + id)), "ok");
    EXPECT_FALSE(on_disk()["files"].contains(id));
    EXPECT_FALSE(fs::exists(chunk_file(id, 0)));
}

TEST_F(FilesRoutes, ExpiryAtTheExactSecond) {
    const std::string kept = create(1);
    const std::string lapsed = create(CHUNK_SIZE + 1);
    ASSERT_EQ(outcome(call("bm_alice", "PUT", "/files/" + lapsed + "/0", chunk_body(CHUNK_SIZE + 1, 0, 'a'))), "ok");
    // One second older than the others, so after exactly UPLOAD_TTL seconds its age is UPLOAD_TTL
    // + 1.
    document()["files"][lapsed]["created"] = kNow - 1;
    const std::string done = finished(1);
    // Even with a created value of 0, a complete upload is never treated as expired.
    document()["files"][done]["created"] = 0;  // complete uploads never expire

    // kept is now exactly UPLOAD_TTL seconds old and is still accepted; an upload expires only
    // once its age is greater than the lifetime.
    clock_.advance(std::chrono::seconds(UPLOAD_TTL));
    EXPECT_EQ(outcome(call("bm_alice", "PUT", "/files/" + kept + "/0", std::string(29, 'k'))), "ok");
    EXPECT_EQ(outcome(call("bm_alice", "PUT", "/files/" + lapsed + "/1", std::string(29, 'k'))), "Upload expired");
    EXPECT_EQ(outcome(call("bm_alice", "POST", "/files/" + lapsed + "/complete")), "Upload expired");
    EXPECT_EQ(outcome(call("bm_bob", "GET", "/files/" + done + "/0")), "ok");

    // The next creation, whatever its body, purges the lapsed upload first.
    EXPECT_FALSE(call("bm_bob", "POST", "/files", "not json").ok());
    EXPECT_FALSE(fs::exists(chunk_file(lapsed, 0)));
    EXPECT_FALSE(document()["files"].contains(lapsed));
    EXPECT_FALSE(on_disk()["files"].contains(lapsed));
    // kept is unfinished but not past the lifetime, so the purge leaves it.
    EXPECT_TRUE(document()["files"].contains(kept));
    EXPECT_TRUE(document()["files"].contains(done));
}

TEST_F(FilesRoutes, AnExpiredUploadCanStillBeCancelled) {
    const std::string id = create(1);
    clock_.advance(std::chrono::seconds(UPLOAD_TTL + 1));
    // Cancelling skips the expiry check, so a lapsed upload can still be removed by its owner.
    EXPECT_EQ(outcome(call("bm_alice", "DELETE", "/files/" + id)), "ok");
}

TEST_F(FilesRoutes, APurgeThatFailsKeepsWhatItAlreadyRemoved) {
    const std::string first = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string second = "bbbbbbbb-0000-4000-8000-000000000002";
    // Both records are UPLOAD_TTL + 1 seconds old, so the next creation's purge finds them
    // expired. first has next 1, so chunks 0 and 1 belong to it.
    plant(first, kNow - UPLOAD_TTL - 1, "bm_bob", 1000, 0, 1);
    plant(second, kNow - UPLOAD_TTL - 1, "bm_bob", 1000, 0, 0);
    // Saves the planted records unchanged, so the file on disk contains them before the purge
    // runs.
    ASSERT_TRUE(persist_document(state().store, [](Json&) { return success(); }).ok());
    fs::create_directories(dir_ / "files");
    std::ofstream(chunk_file(first, 0)) << "a";
    std::ofstream(chunk_file(first, 1)) << "b";
    // A non-empty folder at second's chunk 0 makes deleting that chunk fail.
    fs::create_directories(chunk_file(second, 0) / "inside");

    // The purge stops at second's undeletable chunk, and the creation fails with it.
    EXPECT_FALSE(call("bm_alice", "POST", "/files", R"({"roomId":")" + kGeneral + R"(","size":1})").ok());
    EXPECT_FALSE(fs::exists(chunk_file(first, 0)));
    EXPECT_FALSE(fs::exists(chunk_file(first, 1)));
    // first was already removed from memory and from the saved file, and stays removed although
    // the purge failed later.
    EXPECT_FALSE(document()["files"].contains(first));
    EXPECT_FALSE(on_disk()["files"].contains(first));
    EXPECT_TRUE(document()["files"].contains(second));
    // Only second's record is left, so the failed request created nothing.
    EXPECT_EQ(document()["files"].size(), 1u);  // nothing was created either

    // A failed save during the purge stops it the same way.
    fs::remove_all(chunk_file(second, 0));
    // The chunk is now deletable, but the save of second's removal fails.
    state().store.path = dir_ / "absent" / "community.enc";
    EXPECT_FALSE(call("bm_alice", "POST", "/files", R"({"roomId":")" + kGeneral + R"(","size":1})").ok());
    // A purge step whose save fails leaves its record in the in-memory document.
    EXPECT_TRUE(document()["files"].contains(second));
}

TEST_F(FilesRoutes, AGoneRoomClosesEveryRoute) {
    const std::string done = finished(1);
    const std::string open = create(1);
    // Both uploads are in #general, element 0, so removing it leaves them with no room.
    document()["rooms"].erase(0);
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/files/" + done + "/0"},
             {"PUT", "/files/" + open + "/0"},
             {"POST", "/files/" + open + "/complete"},
             {"DELETE", "/files/" + open},
         }) {
        // Each route is refused by the room check, even for the uploader's own unfinished upload.
        EXPECT_EQ(outcome(call("bm_alice", method, path, std::string(29, 'x'))), "Channel access denied") << path;
    }
}

TEST_F(FilesRoutes, PathTable) {
    // Exactly two full chunks, so index 1 is the last one and is filled with 'b'.
    const std::string id = finished(2 * CHUNK_SIZE);
    const std::string open = create(1);
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    std::string simple = id;
    simple.erase(std::remove(simple.begin(), simple.end(), '-'), simple.end());
    struct Case {
        std::string method;
        std::string path;
        std::string expected;  // "" for a parse failure of the id or the index
    };
    // Ids are accepted uppercase, without hyphens, in braces and with a urn:uuid: prefix in either
    // case. Indexes take a leading + and leading zeros, up to 2^64 − 1. Percent escapes are not
    // decoded. Unsupported methods on a chunk path report "File unavailable".
    const Case cases[] = {
        {"GET", "/files", "Invalid path"},
        {"PUT", "/files", "Invalid path"},
        {"GET", "/files/", ""},
        {"GET", "/files/" + id, "Missing chunk"},
        {"POST", "/files/" + id, "Missing chunk"},
        {"GET", "/files/" + id + "/", ""},
        {"GET", "/files/" + id + "/0/x", "Invalid path"},
        {"GET", "/files/" + id + "/0/", "Invalid path"},
        {"GET", "//files/" + id + "/1", "ok"},
        {"POST", "/files/" + id + "/0", "File unavailable"},
        {"PATCH", "/files/" + id + "/1", "File unavailable"},
        {"PUT", "/files/" + id + "/complete", ""},
        {"GET", "/files/" + id + "/complete", ""},
        {"GET", "/files/" + upper + "/1", "ok"},
        {"GET", "/files/" + simple + "/1", "ok"},
        {"GET", "/files/{" + upper + "}/1", "ok"},
        {"GET", "/files/urn:uuid:" + id + "/1", "ok"},
        {"GET", "/files/URN:UUID:" + upper + "/1", "ok"},
        {"GET", "/files/../" + id + "/1", "Invalid path"},
        {"GET", "/files/..%2f" + id + "/1", ""},
        {"GET", "/files/not-a-uuid/0", ""},
        {"GET", "/files/99999999-9999-4999-8999-999999999999/0", "File unavailable"},
        {"GET", "/files/" + id + "/+1", "ok"},
        {"GET", "/files/" + id + "/0001", "ok"},
        {"GET", "/files/" + id + "/+001", "ok"},
        {"GET", "/files/" + id + "/-0", ""},
        {"GET", "/files/" + id + "/+", ""},
        {"GET", "/files/" + id + "/++1", ""},
        {"GET", "/files/" + id + "/ 1", ""},
        {"GET", "/files/" + id + "/1 ", ""},
        {"GET", "/files/" + id + "/0x1", ""},
        {"GET", "/files/" + id + "/2", "Invalid chunk"},
        {"GET", "/files/" + id + "/18446744073709551615", "Invalid chunk"},
        {"GET", "/files/" + id + "/18446744073709551616", ""},
        {"GET", "/files/" + open + "/0", "File unavailable"},
        {"GET", "/files/" + open + "/1", "Invalid chunk"},
    };
    for (const Case& c : cases) {
        Result<HttpResponse> reply = call("bm_bob", c.method, c.path);
        if (c.expected.empty()) {
            ASSERT_FALSE(reply.ok()) << c.method << " " << c.path;
            // A parse failure must not be reported with any of the route's own sentences, so it
            // stays apart from the refusals those sentences name.
            for (const char* sentence : {"Invalid path", "File unavailable", "Missing chunk", "Invalid chunk"})
                EXPECT_NE(reply.error().message, sentence) << c.method << " " << c.path;
        } else {
            EXPECT_EQ(outcome(reply), c.expected) << c.method << " " << c.path;
        }
        if (c.expected == "ok") {
            EXPECT_TRUE(test::received_body(*reply) == chunk_body(2 * CHUNK_SIZE, 1, 'b')) << c.path;
        }
    }
    // Only chunk files ever appear in the folder.
    for (const auto& entry : fs::directory_iterator(dir_ / "files"))
        EXPECT_TRUE(entry.path().filename().string().rfind(id, 0) == 0 ||
                    entry.path().filename().string().rfind(open, 0) == 0)
            << entry.path();
}

TEST_F(FilesRoutes, TheFolderIsCreatedBesideTheStore) {
    // Nothing creates the folder before the first file request.
    ASSERT_FALSE(fs::exists(dir_ / "files"));
    EXPECT_EQ(outcome(call("bm_bob", "GET", "/files/limits")), "ok");
    EXPECT_TRUE(fs::is_directory(dir_ / "files"));
    // Owner-only, like the store, whatever the umask.
    EXPECT_EQ(fs::status(dir_ / "files").permissions(), fs::perms::owner_all);
    const std::string id = create(1);
    ASSERT_EQ(outcome(call("bm_alice", "PUT", "/files/" + id + "/0", std::string(29, 'x'))), "ok");
    // Chunk files are readable and writable by the owner only.
    EXPECT_EQ(fs::status(chunk_file(id, 0)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // A file in its place fails every request.
    fs::remove_all(dir_ / "files");
    // A plain file where the folder should be makes even a limits request fail.
    std::ofstream(dir_ / "files") << "x";
    EXPECT_FALSE(call("bm_bob", "GET", "/files/limits").ok());
}

TEST(VolumeFreeSpace, ReadsTheVolume) {
    // Queries the real volume, with no stub in between.
    Result<std::uint64_t> free = volume_free_space(fs::temp_directory_path());
    ASSERT_TRUE(free.ok());
    EXPECT_GT(*free, 0u);
    // A path that does not exist makes the query fail instead of reporting a figure.
    EXPECT_FALSE(volume_free_space(fs::temp_directory_path() / "absent-folder-for-statvfs").ok());
}

}  // namespace
}  // namespace bm
