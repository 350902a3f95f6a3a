#include "store/save_journal.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store/community_store.hpp"
#include "store/internal/persist_batch.hpp"
#include "store/store_file.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A store in its own folder whose journal writes to `lines` and whose folder sync answers `folder_error`.
class SaveJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "bm-journal-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        clock_.set_unix_millis(1741064767089);  // 2025-03-04T05:06:07.089Z
        store_.path = dir_ / "community.enc";
        store_.storage_key = Bytes(32, 0x42);
        store_.clock = &clock_;
        store_.document = Json::parse(R"({"id":"c1","name":"Den","events":[],"audit":[],"members":[]})");
        store_.journal = SaveJournal([this](std::string_view line) { lines_.emplace_back(line); },
                                     [this](const fs::path& folder) {
                                         EXPECT_EQ(folder, dir_);
                                         return folder_error_;
                                     });
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A batch of `accepted` renames and one refused change; true when the save went through.
    bool save(int accepted, bool fails) {
        store_.before_rename_ForTest = [fails]() -> Status {
            if (fails) return Failure(os_error_text(ENOSPC));
            return success();
        };
        std::vector<StoreChange> changes;
        for (int i = 0; i < accepted; ++i)
            changes.push_back([this](Json& copy, EventLog&) -> Status {
                copy["name"] = "Den " + std::to_string(++renames_);
                return success();
            });
        changes.push_back([](Json&, EventLog&) -> Status { return Failure("Not allowed"); });
        return persist_batch(store_, changes, HistoryUse::append_only).ok();
    }
    Json on_disk() const {
        std::ifstream in(store_.path, std::ios::binary);
        Result<Json> opened = open_store(Bytes(std::istreambuf_iterator<char>(in), {}), store_.storage_key);
        return opened ? *opened : Json();
    }
    std::vector<std::string> take_lines() { return std::exchange(lines_, {}); }
    std::string line(std::string_view at, std::string_view text) const {
        return std::string(at) + " " + std::string(text) + " (" + store_.path.string() + ")\n";
    }

    fs::path dir_;
    ManualClock clock_;
    CommunityStore store_;
    std::vector<std::string> lines_;
    int folder_error_ = 0;
    int renames_ = 0;
};

TEST_F(SaveJournalTest, FailingSavesAreToldWhenTheyStartOnceAMinuteAndWhenTheyEnd) {
    constexpr const char* kFull = "No space left on device";
    struct Step {
        milliseconds after;  // since the step before
        int accepted;        // changes the batch carries beside its one refused change
        bool fails;
        std::string told;    // what the journal says, beside the store's path; empty: nothing
    };
    const Step steps[] = {
        {milliseconds(0), 1, false, ""},
        {milliseconds(1000), 1, true, std::string("Store saves failing, changes refused: ") + kFull},
        // Only changes the failed write refused count, not one refused on its own.
        {milliseconds(30000), 2, true, ""},
        {milliseconds(29999), 1, true, ""},
        {milliseconds(1), 1, true,
         std::string("Store saves still failing, 4 changes refused since 2025-03-04T05:06:08.089Z: ") + kFull},
        {milliseconds(60000), 1, true,
         std::string("Store saves still failing, 1 change refused since 2025-03-04T05:07:08.089Z: ") + kFull},
        {milliseconds(1000), 3, false, "Store saves work again, 6 changes refused since 2025-03-04T05:06:08.089Z"},
        {milliseconds(1000), 1, false, ""},
        // A new spell of failures is told from its start.
        {milliseconds(1000), 1, true, std::string("Store saves failing, changes refused: ") + kFull},
        {milliseconds(1000), 1, false, "Store saves work again, 1 change refused since 2025-03-04T05:08:11.089Z"},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        clock_.advance(step.after);
        EXPECT_EQ(save(step.accepted, step.fails), !step.fails) << "step " << i;
        const std::vector<std::string> expected =
            step.told.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{line(format_rfc3339(clock_.wall_now()), step.told)};
        EXPECT_EQ(take_lines(), expected) << "step " << i;
    }
}

TEST_F(SaveJournalTest, ARealFailingWriteIsToldOnStandardError) {
    store_.journal = SaveJournal();
    store_.path = dir_ / "absent" / "community.enc";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(save(1, false));
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(told,
              line("2025-03-04T05:06:07.089Z", "Store saves failing, changes refused: No such file or directory"));
}

// File systems that cannot sync a folder say so with EINVAL or ENOTSUP; any other error may lose the rename on a
// power loss and is told. Either way the batch is saved: the file holds it.
TEST_F(SaveJournalTest, FolderSyncErrorsAreToldButNeverFailTheBatch) {
    struct Case {
        int error;
        std::vector<std::string> told;  // on the failing save, a minute on, and once the sync works again
    };
    const std::string failing = "Store folder sync failing, saves kept but may not survive a power loss: ";
    const Case cases[] = {
        {EINVAL, {}},
        {ENOTSUP, {}},
        {EIO,
         {failing + "Input/output error",
          "Store folder sync still failing, 1 save not synced since 2025-03-04T05:06:07.089Z: Input/output error",
          "Store folder sync works again, 2 saves not synced since 2025-03-04T05:06:07.089Z"}},
        {EACCES,
         {failing + "Permission denied",
          "Store folder sync still failing, 1 save not synced since 2025-03-04T05:06:07.089Z: Permission denied",
          "Store folder sync works again, 2 saves not synced since 2025-03-04T05:06:07.089Z"}},
    };
    for (const Case& c : cases) {
        clock_.set_unix_millis(1741064767089);
        std::vector<std::string> told;
        for (int round = 0; round < 3; ++round) {
            folder_error_ = round < 2 ? c.error : 0;
            ASSERT_TRUE(save(1, false)) << c.error;
            EXPECT_EQ(store_.document["name"], "Den " + std::to_string(renames_)) << c.error;
            EXPECT_EQ(on_disk()["name"], store_.document["name"]) << c.error;
            for (std::string& l : take_lines()) told.push_back(std::move(l));
            clock_.advance(milliseconds(60000));
        }
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < c.told.size(); ++i)
            expected.push_back(line(format_rfc3339(std::chrono::system_clock::time_point(
                                        milliseconds(1741064767089 + 60000 * static_cast<std::int64_t>(i)))),
                                    c.told[i]));
        EXPECT_EQ(told, expected) << c.error;
    }
}

}  // namespace
}  // namespace bm
