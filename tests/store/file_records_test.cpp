/*
 * Tests the upload bookkeeping: chunk geometry, lenient reading of records and limits, tallies
 * over the "files" object, and the commands that create, advance, complete and remove records.
 * Each writer helper builds a command, runs it through apply_command and reduces the result to a
 * Status with saved. The FileWriters fixture gives each test a fresh temporary directory, a fixed
 * clock and a small document. Its on_disk reads the saved file back with the same key, so tests
 * can compare the file with the in-memory document.
 */
#include "store/file_records.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "common/clock.hpp"
#include "store/community_store.hpp"
#include "store/store_file.hpp"
#include "apply_command.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using test::apply_command;

// Drops the applied value and keeps only success or the error, so every command is checked with
// ok() alike.
Status saved(Result<std::optional<Json>> applied) {
    if (!applied) return std::move(applied).error();
    return success();
}

// The upload commands, each through apply_command as the file routes' commit runs it.
Status insert_file_record(CommunityStore& store, std::string_view id, std::string_view room_id,
                          std::string_view owner, std::uint64_t size, std::uint64_t reserved) {
    // The clock gives whole seconds, so the fixture's 1741064767089 ms becomes a created value of
    // 1741064767.
    const auto created = static_cast<std::int64_t>(store.clock->unix_seconds());
    // The owner also applies this command; the other helpers apply theirs as bm_a.
    return saved(apply_command(store, owner, create_upload_command(id, room_id, owner, size, reserved, created)));
}
Status remove_file_record(CommunityStore& store, std::string_view id) {
    return saved(apply_command(store, "bm_a", remove_upload_command(id)));
}
Status set_file_limits(CommunityStore& store, const Json& limits) {
    return saved(apply_command(store, "bm_a", set_file_limits_command(limits)));
}
Status set_file_complete(CommunityStore& store, std::string_view id) {
    return saved(apply_command(store, "bm_a", complete_upload_command(id)));
}
Status set_file_progress(CommunityStore& store, std::string_view id, std::uint64_t index, const FileRecord& record,
                         std::uint64_t body_length) {
    // The new written total is the old total plus this body, saturating instead of wrapping. The
    // record passed in must therefore be re-read after each step, as the progress test does.
    return saved(
        apply_command(store, "bm_a", record_chunk_command(id, index, saturating_add(record.written, body_length))));
}

// Fixes room, size and next so tests vary only the fields the tallies look at.
Json record(std::int64_t created, std::string owner, std::uint64_t reserved, std::uint64_t written, bool complete) {
    return Json{{"created", created}, {"room", "r"},        {"owner", owner},  {"size", 1},
                {"reserved", reserved}, {"written", written}, {"next", 0}, {"complete", complete}};
}

TEST(ChunkGeometry, CountsLengthsAndReservations) {
    struct Case {
        std::uint64_t size, chunks, reserved, last_body;
    };
    // The cases expect 28 bytes on top of every chunk of up to 524288. For example, 600000 bytes
    // need two chunks, reserve 600000 + 2 × 28 = 600056, and end with 600000 − 524288 + 28 =
    // 75740. The last case expects the largest size to end one byte short of a full chunk.
    const Case cases[] = {
        {1, 1, 29, 29},
        {524288, 1, 524316, 524316},
        {524289, 2, 524345, 29},
        {600000, 2, 600056, 600000 - 524288 + 28},
        {MAX_JSON_INTEGER, 17179869184, MAX_JSON_INTEGER + 28 * 17179869184ull, 524315},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chunk_count(c.size), c.chunks) << c.size;
        EXPECT_EQ(reserved_bytes(c.size), c.reserved) << c.size;
        EXPECT_EQ(chunk_body_length(c.size, c.chunks - 1), c.last_body) << c.size;
        if (c.chunks > 1) {
            // Every chunk before the last carries a full chunk plus its overhead.
            EXPECT_EQ(chunk_body_length(c.size, 0), CHUNK_SIZE + CHUNK_OVERHEAD) << c.size;
        }
    }
}

TEST(FileRecordReading, WrongKindsReadAsZeroNotCompleteOrEmpty) {
    // Every field holds the wrong JSON kind: fractions, strings, null, a negative, and 1 where
    // true is expected.
    const FileRecord odd = read_file_record(Json::parse(R"({"created":1.5,"room":7,"owner":null,"size":"9",
        "reserved":-1,"written":2.0,"next":"1","complete":1})"));
    EXPECT_EQ(odd.created, 0);
    EXPECT_EQ(odd.room, "");
    EXPECT_EQ(odd.owner, "");
    EXPECT_EQ(odd.size, 0u);
    EXPECT_EQ(odd.reserved, 0u);
    EXPECT_EQ(odd.written, 0u);
    EXPECT_EQ(odd.next, 0u);
    EXPECT_FALSE(odd.complete);

    EXPECT_EQ(read_file_record(Json::parse(R"({"created":-5})")).created, -5);
    // One above the int64 maximum cannot fit created, so it reads as 0 rather than wrapping.
    EXPECT_EQ(read_file_record(Json::parse(R"({"created":9223372036854775808})")).created, 0);
    EXPECT_EQ(read_file_record(Json::parse("[1,2]")).owner, "");
    EXPECT_TRUE(read_file_record(Json::parse(R"({"complete":true})")).complete);
}

TEST(FileLimitsReading, AbsentOrOddLimitsAreNoLimits) {
    EXPECT_EQ(read_file_limits(Json::object()).storage_bytes, 0u);
    // The negative storageBytes reads as 0, meaning no limit, while the valid maxFileBytes next to
    // it is still read.
    const FileLimits limits = read_file_limits(Json::parse(R"({"fileLimits":{"maxFileBytes":5,"storageBytes":-3}})"));
    EXPECT_EQ(limits.max_file_bytes, 5u);
    EXPECT_EQ(limits.storage_bytes, 0u);
}

TEST(FileTallies, WithoutFilesEverythingIsEmpty) {
    // A missing, null or non-object "files" all count as having no uploads.
    for (const Json& doc : {Json::object(), Json::parse(R"({"files":null})"), Json::parse(R"({"files":[1]})")}) {
        EXPECT_TRUE(stale_uploads(doc, 100).empty());
        EXPECT_EQ(unfinished_upload_count(doc, "bm_a"), 0u);
        EXPECT_EQ(reserved_total(doc), 0u);
        EXPECT_EQ(pending_reserved(doc), 0u);
    }
}

TEST(FileTallies, CountOnlyWhatEachRuleNames) {
    Json doc = Json::object();
    doc["files"]["b-at-cutoff"] = record(100, "bm_a", 50, 10, false);
    doc["files"]["a-before-cutoff"] = record(99, "bm_a", 30, 0, false);
    doc["files"]["c-complete-old"] = record(1, "bm_a", 1000, 1000, true);
    doc["files"]["d-overwritten"] = record(99, "bm_b", 10, 40, false);
    doc["files"]["e-not-an-object"] = 5;

    // With a cutoff of 100, a record created at 100 is kept and one created at 99 is listed. The
    // complete record is not listed despite its age, and the non-object reads as created 0. Names
    // come back in key order.
    EXPECT_EQ(stale_uploads(doc, 100), (std::vector<std::string>{"a-before-cutoff", "d-overwritten", "e-not-an-object"}));
    EXPECT_EQ(unfinished_upload_count(doc, "bm_a"), 2u);
    EXPECT_EQ(unfinished_upload_count(doc, "bm_b"), 1u);
    EXPECT_EQ(unfinished_upload_count(doc, ""), 1u);  // the malformed record has no owner
    // The reserved total also counts complete records; the non-object adds 0.
    EXPECT_EQ(reserved_total(doc), 50u + 30u + 1000u + 10u);
    // Pending is reserved minus written for each unfinished record: 50 − 10 = 40 and 30 − 0 = 30.
    EXPECT_EQ(pending_reserved(doc), 40u + 30u);  // the complete one and the overwritten one add nothing
}

TEST(FileTallies, SumsSaturate) {
    Json doc = Json::object();
    doc["files"]["a"] = record(1, "bm_a", UINT64_MAX, 0, false);
    doc["files"]["b"] = record(1, "bm_a", 5, 0, false);
    // UINT64_MAX plus 5 stays at UINT64_MAX in both sums.
    EXPECT_EQ(reserved_total(doc), UINT64_MAX);
    EXPECT_EQ(pending_reserved(doc), UINT64_MAX);
}

class FileWriters : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so dir_ takes the pattern only after the call
        // succeeds.
        std::string pattern = (fs::temp_directory_path() / "bm-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        clock_.set_unix_millis(1741064767089);
        store_.path = dir_ / "community.enc";
        store_.storage_key = Bytes(32, 0x42);
        store_.clock = &clock_;
        store_.document_ForTest() = Json::parse(R"({"id":"c","members":[],"rooms":[]})");
    }
    void TearDown() override { fs::remove_all(dir_); }

    Json on_disk() const {
        std::ifstream in(store_.path, std::ios::binary);
        // Reads the whole saved file and opens it with the fixture's key. On failure it returns an
        // empty Json, so the comparison fails instead of reading an error.
        auto opened = open_store(Bytes(std::istreambuf_iterator<char>(in), {}), store_.storage_key);
        EXPECT_TRUE(opened.ok());
        return opened.ok() ? *opened : Json();
    }
    const Json& files() const { return store_.document()["files"]; }

    fs::path dir_;
    ManualClock clock_;
    CommunityStore store_;
};

TEST_F(FileWriters, InsertCreatesFilesAndTheFreshRecord) {
    // A missing "files" and a null "files" must both become an object holding the new record.
    for (const char* start : {R"({"id":"c"})", R"({"id":"c","files":null})"}) {
        store_.document_ForTest() = Json::parse(start);
        ASSERT_TRUE(insert_file_record(store_, "u1", "room", "bm_a", 600000, 600056).ok());
        EXPECT_EQ(files(), Json::parse(R"({"u1":{"complete":false,"created":1741064767,"next":0,"owner":"bm_a",
            "reserved":600056,"room":"room","size":600000,"written":0}})"));
        EXPECT_TRUE(json_equal(on_disk(), store_.document()));
    }
}

TEST_F(FileWriters, ProgressCompleteAndRemove) {
    ASSERT_TRUE(insert_file_record(store_, "u1", "room", "bm_a", 600000, 600056).ok());
    FileRecord read = read_file_record(files()["u1"]);
    // Chunk 0 carries 524316 bytes and moves next to 1. Chunk 1 carries 75740, bringing written to
    // 600056, exactly the reservation.
    ASSERT_TRUE(set_file_progress(store_, "u1", 0, read, 524316).ok());
    EXPECT_EQ(files()["u1"]["next"], 1);
    EXPECT_EQ(files()["u1"]["written"], 524316);
    read = read_file_record(files()["u1"]);
    ASSERT_TRUE(set_file_progress(store_, "u1", 1, read, 75740).ok());
    EXPECT_EQ(files()["u1"]["written"], 600056);
    ASSERT_TRUE(set_file_complete(store_, "u1").ok());
    EXPECT_EQ(files()["u1"]["complete"], true);
    EXPECT_TRUE(json_equal(on_disk(), store_.document()));
    ASSERT_TRUE(remove_file_record(store_, "u1").ok());
    EXPECT_EQ(files(), Json::object());
    EXPECT_TRUE(json_equal(on_disk(), store_.document()));
}

TEST_F(FileWriters, LimitsAreStoredWhole) {
    // The extra note key must survive, so limits are stored as given rather than only as the
    // fields read_file_limits knows.
    const Json limits = Json::parse(R"({"maxFileBytes":10,"storageBytes":0,"note":"kept"})");
    ASSERT_TRUE(set_file_limits(store_, limits).ok());
    EXPECT_EQ(store_.document()["fileLimits"], limits);
    EXPECT_EQ(on_disk()["fileLimits"], limits);
}

TEST_F(FileWriters, FailedSavesChangeNothing) {
    ASSERT_TRUE(insert_file_record(store_, "u1", "room", "bm_a", 10, 38).ok());
    const Json before = store_.document();
    // Saving into a directory that does not exist makes every command fail.
    store_.path = dir_ / "absent" / "community.enc";
    const FileRecord read = read_file_record(files()["u1"]);
    EXPECT_FALSE(insert_file_record(store_, "u2", "room", "bm_a", 10, 38).ok());
    EXPECT_FALSE(set_file_progress(store_, "u1", 0, read, 38).ok());
    EXPECT_FALSE(set_file_complete(store_, "u1").ok());
    EXPECT_FALSE(remove_file_record(store_, "u1").ok());
    EXPECT_FALSE(set_file_limits(store_, Json::object()).ok());
    // After the failed saves the document is unchanged, and once the path is restored the file
    // still holds the same state.
    EXPECT_TRUE(json_equal(store_.document(), before));
    store_.path = dir_ / "community.enc";
    EXPECT_TRUE(json_equal(on_disk(), before));
}

TEST_F(FileWriters, WritersOfAnAbsentRecordRefuse) {
    // A default record is passed because no stored one exists.
    const FileRecord none;
    EXPECT_FALSE(set_file_complete(store_, "nope").ok());
    EXPECT_FALSE(set_file_progress(store_, "nope", 0, none, 1).ok());
    EXPECT_FALSE(remove_file_record(store_, "nope").ok());
    // Refusing must not create an empty "files" object either.
    EXPECT_FALSE(store_.document().contains("files"));
}

}  // namespace
}  // namespace bm
