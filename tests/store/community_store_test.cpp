/*
 * Tests the encrypted community store on a private temporary folder. Each save applies a change to
 * a copy of the held document and its event log, seals the whole document into one file through a
 * temporary file and a rename, and only then updates memory. After every success and every failure
 * the tests check that memory, the file's decrypted text and the folder agree. The fixture fixes
 * the clock, uses a sequential id source and a 32-byte key, and holds a starting document that
 * reaches disk only with a first save. A decrypting helper compares the file's plaintext byte for
 * byte with the compact serialisation, and a replaced global operator new can refuse one chosen
 * allocation to drive the out-of-memory paths.
 */
#include "store/community_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <iterator>
#include <set>
#include <type_traits>

#include "domain/dispatch.hpp"
#include "domain/document.hpp"
#include "domain/event_index.hpp"
#include "store/save_writer.hpp"
#include "store/store_file.hpp"
#include "apply_command.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using test::apply_command;
using test::persist_one;

// Refuses the next allocation of at least `bytes` (0: none), once, through the replaced operator new below.
std::atomic<std::size_t> refused_allocation{0};
// Arms the size trigger. allocation_refused clears it with a compare-exchange on the first
// allocation of at least `bytes`, so later large allocations pass again; passing 0 disarms a
// trigger that was never consumed.
void refuse_allocation_from(std::size_t bytes) { refused_allocation.store(bytes); }
// Refuses the `n`th allocation from now (0: none), once, whatever its size.
std::atomic<long> allocations_until_refusal{0};
// Arms the count trigger: with n = 3 the next two allocations pass and the third is refused. The
// counter then stays at 0, so a positive value left after the code under test ran means fewer than
// n allocations happened.
void refuse_allocation_number(long n) { allocations_until_refusal.store(n); }
// Asked by operator new for every allocation of the process, on any thread, so each trigger fires
// once wherever that allocation comes from. The count trigger is checked before the size trigger.
bool allocation_refused(std::size_t size) {
    // fetch_sub runs only while the counter is positive, so it stops at 0; only the call that
    // takes it from 1 to 0 refuses.
    if (allocations_until_refusal.load() > 0 && allocations_until_refusal.fetch_sub(1) == 1) return true;
    std::size_t limit = refused_allocation.load();
    // The compare-exchange both refuses and disarms: if another allocation cleared the limit
    // first, the exchange fails and this allocation is allowed.
    return limit != 0 && size >= limit && refused_allocation.compare_exchange_strong(limit, 0);
}

// Turns a command's result into a plain status, dropping any value the command returned; the error
// is moved out of the result.
Status saved(Result<std::optional<Json>> applied) {
    if (!applied) return std::move(applied).error();
    return success();
}

// The member record and rename commands, each through apply_command as the commit runs it.
Status admit_member_profile(CommunityStore& store, const Json& profile) {
    // The acting member is the profile's own id, so an admission acts for the member being
    // admitted.
    return saved(apply_command(store, str_field(profile, "id"), admit_member_command(profile)));
}
Status refresh_member_profile(CommunityStore& store, std::string_view member_id, const Json& profile) {
    return saved(apply_command(store, member_id, refresh_member_command(profile)));
}
Status apply_server_rename(CommunityStore& store, const Json& claims, const Json& body) {
    // The actor is the claims' "sub" field; claims without it must come out refused as not the
    // owner, which the rename test checks.
    return saved(apply_command(store, str_field(claims, "sub"), rename_server_command(body)));
}

// Deterministic ids: every call gives the same fixed prefix ending in a 12-digit decimal counter
// that starts at 1, so ids never repeat within a test and are the same on every run.
class SequentialIds : public IdSource {
public:
    std::string new_id() override {
        // The 24-character prefix, 12 digits and the terminator fit in 40 bytes; snprintf
        // truncates rather than overflows if the counter ever needs more digits.
        char buf[40];
        std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++n_);
        return buf;
    }

private:
    int n_ = 0;
};

class CommunityStoreTest : public ::testing::Test {
protected:
    // Each test gets a fresh folder and a clock set to fixed milliseconds, from which the audit
    // time text in the dispatcher test is derived. It also gets a 32-byte key of one repeated byte
    // and a document held only in memory.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "bm-store-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX inside the string's own buffer, so pattern then names the
        // folder it created.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        clock_.set_unix_millis(1741064767089);
        store_.path = dir_ / "community.enc";
        store_.storage_key = Bytes(32, 0x42);
        store_.clock = &clock_;
        store_.ids = &ids_;
        // Written straight into the held document, with no save or normalisation; the custom key
        // with an integer and a float checks that unknown content and number kinds survive a round
        // trip.
        store_.document_ForTest() = Json::parse(R"({
            "id":"c0ffee00-0000-4000-8000-000000000001","name":"Den","ownerId":"bm_owner","setupHash":null,
            "rooms":[],"roles":[],"events":[],"audit":[],"custom":{"kept":[1,2.5]},
            "members":[{"id":"bm_owner","name":"Owner","roleIds":["r1"]}]
        })");
    }
    // Removes the folder and everything a test left in it, including the folders and links some
    // tests create.
    void TearDown() override { fs::remove_all(dir_); }

    // Lists only the store's own folder, not recursively; tests compare it with the single store
    // file name to prove no temporary file was left.
    std::set<std::string> folder_entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
        return names;
    }
    // Reads the store file as raw bytes; a missing file gives an empty buffer, so failed-save
    // checks can still compare it with an earlier read.
    Bytes file_bytes() const {
        std::ifstream in(store_.path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Decrypts and parses with the store's own opener. EXPECT rather than ASSERT because the
    // helper returns a value, and the null Json returned on failure makes the caller's comparison
    // fail too.
    Json on_disk() const {
        auto opened = open_store(file_bytes(), store_.storage_key);
        EXPECT_TRUE(opened.ok());
        return opened.ok() ? *opened : Json();
    }
    // A save whose change edits nothing, used to put the held document on disk or to refresh what
    // the writer keeps; the ASSERT ends only this helper, not the calling test.
    void save_once() { ASSERT_TRUE(persist_document(store_, [](Json&) { return success(); }).ok()); }

    fs::path dir_;
    ManualClock clock_;
    SequentialIds ids_;
    CommunityStore store_;
};

TEST_F(CommunityStoreTest, ChangeReachesDiskAndMemoryTogether) {
    // The change edits the document it is handed and reports success; the save then writes the
    // file and updates memory.
    ASSERT_TRUE(persist_document(store_, [](Json& doc) {
                    doc["name"] = "Renamed";
                    return success();
                }).ok());
    EXPECT_EQ(store_.document()["name"], "Renamed");
    EXPECT_TRUE(json_equal(on_disk(), store_.document()));
    // Only the store file remains, so the temporary file was renamed over it.
    EXPECT_EQ(folder_entries(), std::set<std::string>{"community.enc"});
    // Unknown keys survive, numbers keep their kind.
    EXPECT_EQ(dump_compact(on_disk()["custom"]), R"({"kept":[1,2.5]})");
}

// Two saves of the same document must still produce different files because each seal uses a fresh
// nonce, while the decrypted content keeps matching memory.
TEST_F(CommunityStoreTest, EmptyChangeStillRewritesWithANewNonce) {
    save_once();
    Bytes first = file_bytes();
    save_once();
    Bytes second = file_bytes();
    EXPECT_NE(first, second);
    EXPECT_TRUE(json_equal(on_disk(), store_.document()));
}

TEST_F(CommunityStoreTest, RefusedChangeWritesNothing) {
    save_once();
    Bytes before = file_bytes();
    Json doc_before = store_.document();
    // The change edits its document before failing; memory staying as it was shows the change
    // worked on a copy that the failure dropped.
    Status s = persist_document(store_, [](Json& doc) -> Status {
        doc["name"] = "half-applied";
        return Failure("Room limit reached");
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "Room limit reached");
    EXPECT_TRUE(json_equal(store_.document(), doc_before));
    EXPECT_EQ(file_bytes(), before);
    EXPECT_EQ(folder_entries(), std::set<std::string>{"community.enc"});
}

TEST_F(CommunityStoreTest, ChangeThatMeetsAnUnexpectedKindIsRefused) {
    Json doc_before = store_.document();
    // push_back on a string value throws inside the change, and the save must report that throw as
    // a failed status.
    Status s = persist_document(store_, [](Json& doc) {
        doc["name"].push_back(1);  // name is a string: the JSON library refuses
        return success();
    });
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(json_equal(store_.document(), doc_before));
    // No save had happened before, and the failure leaves nothing at all in the folder.
    EXPECT_TRUE(folder_entries().empty());
}

TEST_F(CommunityStoreTest, FailedSavesLeaveMemoryDiskAndFolderUnchanged) {
    // The first save sets the baseline; every failing case below must leave exactly these bytes.
    save_once();
    const Bytes before = file_bytes();
    const Json doc_before = store_.document();
    // A rename that also appends to the history, whose text the writer keeps from save to save.
    const StoreChange with_audit = [](Json& doc, EventLog&) {
        doc["name"] = "Lost";
        // The entry records the audit length before the push, so each attempt would append a
        // numbered entry; every case fails, so the held audit must not grow.
        doc["audit"].push_back(Json{{"action", "rename"}, {"n", doc["audit"].size()}});
        return success();
    };

    struct Case {
        const char* label;
        std::function<void(CommunityStore&, const fs::path&)> arrange;
        std::function<void(CommunityStore&, const fs::path&)> restore;
    };
    // The cases fail at different points: no folder, a file in the folder's place, sealing, after
    // writing but before the rename, and a throw at that same point. A 31-byte key fails sealing
    // because AES-256 needs 32 bytes; resizing back with the fill value restores the key exactly.
    const Case cases[] = {
        {"store folder missing",
         [](CommunityStore& s, const fs::path& d) { s.path = d / "absent" / "community.enc"; },
         [](CommunityStore& s, const fs::path& d) { s.path = d / "community.enc"; }},
        {"store folder is a file",
         [](CommunityStore& s, const fs::path& d) {
             // A plain file stands where the folder should be, so no file can be created below it.
             std::ofstream(d / "plain").put('x');
             s.path = d / "plain" / "community.enc";
         },
         [](CommunityStore& s, const fs::path& d) {
             // restore runs before the checks, so they read the real store path again and the
             // folder holds only the store file.
             fs::remove(d / "plain");
             s.path = d / "community.enc";
         }},
        {"sealing fails", [](CommunityStore& s, const fs::path&) { s.storage_key.resize(31); },
         [](CommunityStore& s, const fs::path&) { s.storage_key.resize(32, 0x42); }},
        {"fails once written, before the rename",
         [](CommunityStore& s, const fs::path&) {
             // The hook runs once the temporary file is written and before it is renamed; its
             // failure must abandon the write and delete that file.
             s.before_rename_ForTest = []() -> Status { return Failure("No space left on device"); };
         },
         [](CommunityStore& s, const fs::path&) { s.before_rename_ForTest = nullptr; }},
        {"a throw while it is written",
         [](CommunityStore& s, const fs::path&) {
             // A throw from the same hook must come back as a failed save rather than escape,
             // since the loop goes on to inspect the status.
             s.before_rename_ForTest = []() -> Status { throw std::runtime_error("out of memory"); };
         },
         [](CommunityStore& s, const fs::path&) { s.before_rename_ForTest = nullptr; }},
    };
    for (const auto& c : cases) {
        c.arrange(store_, dir_);
        // A one-element span over the change. append_only promises that the change only appends to
        // history, which is what lets the writer keep history text between saves.
        auto saved = persist_batch(store_, std::span<const StoreChange>(&with_audit, 1), HistoryUse::append_only);
        // The outer result fails when the whole save fails; otherwise its single status belongs to
        // the one change. Either way s carries the outcome.
        Status s = saved ? std::move(saved->front()) : Status(std::move(saved).error());
        c.restore(store_, dir_);
        EXPECT_FALSE(s.ok()) << c.label;
        EXPECT_TRUE(json_equal(store_.document(), doc_before)) << c.label;
        EXPECT_EQ(file_bytes(), before) << c.label;
        EXPECT_EQ(folder_entries(), std::set<std::string>{"community.enc"}) << c.label;
    }
    // The store works again once its folder and key are back, and what the abandoned writes kept of the history
    // was rolled back: the next save's text is the whole document's.
    ASSERT_TRUE(persist_batch(store_, std::span<const StoreChange>(&with_audit, 1), HistoryUse::append_only).ok());
    // After the run of failures the writer must reuse no text from an abandoned write, or the file
    // would hold audit entries that memory lacks. whole_document joins the held document with the
    // event log, the form the file holds.
    EXPECT_TRUE(json_equal(on_disk(), whole_document(store_)));
}

TEST_F(CommunityStoreTest, FailedRenameRemovesTheTemporaryFile) {
    // The store path is a folder that holds something, so moving a file over it fails.
    fs::create_directory(store_.path);
    // rename cannot replace a non-empty folder, so the save fails at its last step and must delete
    // its temporary file; the folder entry named community.enc is that folder.
    std::ofstream(store_.path / "inside").put('x');
    const Json doc_before = store_.document();
    Status s = persist_document(store_, [](Json& doc) {
        doc["name"] = "Lost";
        return success();
    });
    ASSERT_FALSE(s.ok());
    EXPECT_FALSE(s.error().message.empty());
    EXPECT_TRUE(json_equal(store_.document(), doc_before));
    EXPECT_EQ(folder_entries(), std::set<std::string>{"community.enc"});
    EXPECT_TRUE(fs::is_directory(store_.path));
}

TEST_F(CommunityStoreTest, AdmissionAppendsOrRewritesKeepingRoles) {
    Json newcomer = Json::parse(R"({"id":"bm_new","name":"New","availability":"online"})");
    ASSERT_TRUE(admit_member_profile(store_, newcomer).ok());
    // document_ForTest gives mutable access; the newcomer is appended after the owner, at index 1.
    const Json& added = store_.document_ForTest()["members"][1];
    EXPECT_EQ(added["id"], "bm_new");
    // A new member starts with an empty role list, whatever the profile held.
    EXPECT_EQ(added["roleIds"], Json::array());

    // A known id is rewritten from the profile while its roleIds are kept. dump_compact prints
    // keys in sorted order, so the expected text lists roleIds between name and username.
    Json owner_again = Json::parse(R"({"id":"bm_owner","name":"Owner 2","username":"o"})");
    ASSERT_TRUE(admit_member_profile(store_, owner_again).ok());
    const Json& owner = store_.document_ForTest()["members"][0];
    EXPECT_EQ(dump_compact(owner), R"({"id":"bm_owner","name":"Owner 2","roleIds":["r1"],"username":"o"})");
    EXPECT_EQ(store_.document()["members"].size(), 2u);
    EXPECT_TRUE(json_equal(on_disk(), store_.document()));

    // Two connections of one member leave one record with the later profile.
    ASSERT_TRUE(admit_member_profile(store_, Json::parse(R"({"id":"bm_new","name":"Later"})")).ok());
    // A second admission of the same id replaces that record rather than appending one, so the
    // count stays at 2.
    EXPECT_EQ(store_.document()["members"].size(), 2u);
    EXPECT_EQ(store_.document()["members"][1]["name"], "Later");
    EXPECT_EQ(store_.document()["members"][1]["roleIds"], Json::array());
}

TEST_F(CommunityStoreTest, AdmissionOfARecordWithoutRolesKeepsNull) {
    // A record without roleIds, added directly; admission keeps the key as an explicit null rather
    // than an empty list.
    store_.document_ForTest()["members"].push_back(Json::parse(R"({"id":"bm_bare","name":"Bare"})"));
    ASSERT_TRUE(admit_member_profile(store_, Json::parse(R"({"id":"bm_bare","name":"Bare 2"})")).ok());
    EXPECT_TRUE(store_.document()["members"][1]["roleIds"].is_null());
    EXPECT_TRUE(store_.document()["members"][1].contains("roleIds"));
}

TEST_F(CommunityStoreTest, AdmissionRefusesMembersThatIsNotAnArray) {
    // members as an object instead of an array: the command refuses, and since nothing was saved
    // before, the folder stays empty.
    store_.document_ForTest()["members"] = Json::object();
    Status s = admit_member_profile(store_, Json::parse(R"({"id":"bm_x"})"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "Invalid members");
    EXPECT_TRUE(folder_entries().empty());
}

TEST_F(CommunityStoreTest, RefreshRewritesTheRecordKeepingRoles) {
    // The refresh rewrites the record from the profile and keeps the stored record's roleIds, as
    // admission does.
    Json profile = Json::parse(R"({"id":"bm_owner","name":"Fresh","statusText":"hi"})");
    ASSERT_TRUE(refresh_member_profile(store_, "bm_owner", profile).ok());
    EXPECT_EQ(dump_compact(store_.document()["members"][0]),
              R"({"id":"bm_owner","name":"Fresh","roleIds":["r1"],"statusText":"hi"})");
    EXPECT_TRUE(json_equal(on_disk(), store_.document()));
}

TEST_F(CommunityStoreTest, CommandsGoThroughTheDispatcher) {
    save_once();
    Bytes before = file_bytes();
    // An unknown type is refused by the dispatcher before anything is written, so the file keeps
    // its bytes.
    auto refused = apply_command(store_, "bm_owner", Json::parse(R"({"type":"noSuchCommand"})"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Unsupported command");
    EXPECT_EQ(file_bytes(), before);
    EXPECT_EQ(folder_entries(), std::set<std::string>{"community.enc"});

    // The rename trims the surrounding spaces, returns an empty optional and records one audit
    // entry whose time text comes from the fixture's clock.
    auto renamed = apply_command(store_, "bm_owner", Json::parse(R"({"type":"updateServer","name":"  Hall  "})"));
    ASSERT_TRUE(renamed.ok()) << renamed.error().message;
    EXPECT_FALSE(renamed->has_value());
    EXPECT_EQ(store_.document()["name"], "Hall");
    ASSERT_EQ(store_.document()["audit"].size(), 1u);
    EXPECT_EQ(store_.document()["audit"][0]["at"], "2025-03-04T05:06:07.089Z");
    EXPECT_TRUE(json_equal(on_disk(), store_.document()));
}

TEST_F(CommunityStoreTest, RepeatedEnvelopeReturnsTheStoredEventAndStillSaves) {
    // Envelopes need roles and an existing room, so the everyone role and one chat room are
    // planted directly.
    store_.document_ForTest()["roles"] = Json::array({everyone_role()});
    store_.document_ForTest()["rooms"] = Json::parse(R"([{"id":"a1111111-1111-4111-8111-111111111111","name":"general",
        "type":"chat","creatorId":"bm_owner","topic":""}])");
    const Json command = Json::parse(R"({"type":"envelope","id":"b2222222-2222-4222-8222-222222222222",
        "roomId":"a1111111-1111-4111-8111-111111111111","kind":"init","data":"QUJD"})");

    // The first envelope is stored as event sequence 1 and returned as the result.
    auto first = apply_command(store_, "bm_owner", command);
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((**first)["sequence"], 1);
    const Bytes after_first = file_bytes();

    // Repeating the same envelope id returns the event already stored instead of adding a second,
    // yet the save still runs and rewrites the file.
    auto repeat = apply_command(store_, "bm_owner", command);
    ASSERT_TRUE(repeat.ok()) << repeat.error().message;
    ASSERT_TRUE(repeat->has_value());
    EXPECT_TRUE(json_equal(**repeat, **first));
    // Events live in the event log, not in the held document, so their count is read through
    // whole_document.
    EXPECT_EQ(whole_document(store_)["events"].size(), 1u);
    EXPECT_TRUE(store_.document()["audit"].empty());  // envelopes leave no audit entry
    EXPECT_NE(file_bytes(), after_first);          // rewritten with a new nonce
    EXPECT_TRUE(json_equal(on_disk(), whole_document(store_)));
}

TEST_F(CommunityStoreTest, ServerRenameActsForTheTicketSubject) {
    struct Case {
        const char* label;
        Json claims;
        Json body;
        const char* error;  // nullptr: succeeds
    };
    // The first three cases act as the owner, so only the name is at fault; the next two send a
    // valid name, so only the actor is. After the loop, one audit entry exists.
    const Case cases[] = {
        {"no name", Json::parse(R"({"sub":"bm_owner"})"), Json::parse(R"({"other":1})"), "Invalid name"},
        {"body not an object", Json::parse(R"({"sub":"bm_owner"})"), Json::parse(R"(["Hall"])"), "Invalid name"},
        {"name not a text", Json::parse(R"({"sub":"bm_owner"})"), Json::parse(R"({"name":5})"), "Invalid name"},
        {"not the owner", Json::parse(R"({"sub":"bm_other"})"), Json::parse(R"({"name":"Hall"})"),
         "Only the owner can change server settings"},
        {"sub missing", Json::object(), Json::parse(R"({"name":"Hall"})"),
         "Only the owner can change server settings"},
        {"renamed", Json::parse(R"({"sub":"bm_owner"})"), Json::parse(R"({"name":" Hall "})"), nullptr},
    };
    // An ASSERT inside the loop ends the test at the first wrong case; the label names it.
    for (const auto& c : cases) {
        Status s = apply_server_rename(store_, c.claims, c.body);
        if (c.error != nullptr) {
            ASSERT_FALSE(s.ok()) << c.label;
            EXPECT_EQ(s.error().message, c.error) << c.label;
            EXPECT_EQ(store_.document()["name"], "Den") << c.label;
        } else {
            ASSERT_TRUE(s.ok()) << c.label << ": " << s.error().message;
        }
    }
    EXPECT_EQ(store_.document()["name"], "Hall");
    ASSERT_EQ(store_.document()["audit"].size(), 1u);
    EXPECT_EQ(store_.document()["audit"][0]["action"], "updateServer");
    EXPECT_EQ(store_.document()["audit"][0]["userId"], "bm_owner");
    EXPECT_TRUE(json_equal(on_disk(), store_.document()));
}

TEST_F(CommunityStoreTest, NormalisationOfANewCommunityWritesTheFirstStoreFile) {
    // initial_document builds a fresh community from its setup fields; no store file exists yet,
    // so the save inside normalisation is the first write.
    store_.document_ForTest() = initial_document(Json::parse(R"({"id":"abc","name":"New","setupHash":"00"})"));
    ASSERT_FALSE(fs::exists(store_.path));
    ASSERT_TRUE(normalize_document(store_).ok());
    ASSERT_EQ(store_.document()["roles"].size(), 1u);
    // Normalisation adds the everyone role to a community that had no roles.
    EXPECT_EQ(store_.document()["roles"][0]["id"], EVERYONE_ROLE_ID);
    EXPECT_TRUE(json_equal(on_disk(), store_.document()));
}

TEST_F(CommunityStoreTest, NormalisationFailureSavesNothing) {
    // Without the audit collection normalisation refuses and writes no file at all.
    store_.document_ForTest().erase("audit");
    Status s = normalize_document(store_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "Invalid state collection: audit");
    EXPECT_FALSE(fs::exists(store_.path));
}

// The decrypted text of a store file, to compare it byte for byte.
std::string plaintext_of(const Bytes& file, const Bytes& key) {
    // Decrypts a store file without the store code: the nonce starts at byte 4, the 16-byte GCM
    // tag at byte 16, and the ciphertext follows the header, with the store's associated data as
    // AAD. A short or inauthentic file gives a marker text that no compact JSON serialisation can
    // equal.
    if (file.size() < kStoreHeaderBytes) return "<short>";
    // The plaintext has the ciphertext's length because GCM adds no padding.
    std::string out(file.size() - kStoreHeaderBytes, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The chain stops at the first call that fails. The tag is set after the ciphertext is
    // processed and is checked only by the final call, so ok is true only for a file that
    // authenticates under this key.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), file.data() + 4) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(STORE_ASSOCIATED_DATA.data()),
                                static_cast<int>(STORE_ASSOCIATED_DATA.size())) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                file.data() + kStoreHeaderBytes, static_cast<int>(out.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(file.data() + 16)) == 1 &&
              EVP_DecryptFinal_ex(ctx, nullptr, &len) == 1;
    // Freed on every path, whether or not decryption succeeded.
    EVP_CIPHER_CTX_free(ctx);
    return ok ? out : "<not authentic>";
}

// A minimal event entry: id "e" followed by n, one fixed room, sequence n and the given data.
Json event(int n, std::string data) {
    return Json{{"id", "e" + std::to_string(n)}, {"roomId", "r"}, {"sequence", n}, {"data", std::move(data)}};
}

// Every road a save can take, one after the other on one store, so the text kept from one save to the next
// is exercised too: after each step the file holds exactly the full serialisation of the document in memory,
// and a failed step leaves the document as it was.
TEST_F(CommunityStoreTest, StoredTextIsTheFullSerialisationOnEveryRoad) {
    using Change = StoreChange;
    // Builds a change that appends one event to the log it is handed and touches nothing else. The
    // escaped step's data holds a quote, a tab, a control character and non-ASCII UTF-8, so the
    // kept text must match the library's escaping exactly.
    auto append = [](int n, std::string data) -> Change {
        return [n, data](Json&, EventLog& log) {
            log.append(event(n, data));
            return success();
        };
    };
    // A change of the whole list of events, on the copy of the log a change that may do anything gets.
    auto rewrite = [](std::function<void(Json& events)> edit) -> Change {
        // The edit works on a full array copy of the events and then replaces the log, so no kept
        // event text can be reused; these steps use HistoryUse::any.
        return [edit](Json&, EventLog& log) {
            Json events = log.to_array();
            edit(events);
            log = EventLog::from_array(events);
            return success();
        };
    };
    // A 31-byte key makes sealing fail; the loop restores 32 bytes after every step.
    auto break_key = [](CommunityStore& s) { s.storage_key.resize(31); };
    struct Step {
        const char* label;
        HistoryUse history;
        Change change;
        std::function<void(CommunityStore&)> arrange;  // makes the save fail
        // Whether the step's save is expected to succeed.
        bool saves;
    };
    // Worked trace of the events: 1 and 2 are saved, 3 is refused with its change, 4 is lost to
    // the failed seal, and 5 is saved. The edit changes event 1, 6 is appended, and removing the
    // first leaves 2, 5 and 6. The audit steps leave events alone, and 7 ends with four.
    const Step steps[] = {
        {"first save", HistoryUse::any, [](Json&, EventLog&) { return success(); }, nullptr, true},
        {"append escaped", HistoryUse::append_only, append(1, "quote \" tab\t \u0001 caf\u00e9 \xf0\x9f\x98\x80"),
         nullptr, true},
        {"append plain", HistoryUse::append_only, append(2, std::string(3000, 'p')), nullptr, true},
        {"append then refuse", HistoryUse::append_only,
         [](Json& doc, EventLog& log) -> Status {
             // Both the log append and the rename must vanish with the refusal, so the document
             // matches doc_before.
             log.append(event(3, "refused"));
             doc["name"] = "refused";
             return Failure("Room limit reached");
         },
         nullptr, false},
        {"append, sealing fails", HistoryUse::append_only, append(4, "lost"), break_key, false},
        {"append after the failure", HistoryUse::append_only, append(5, "after"), nullptr, true},
        {"edit a stored event on a copy", HistoryUse::any, rewrite([](Json& events) { events[0]["data"] = "edited"; }),
         nullptr, true},
        {"append after the edit", HistoryUse::append_only, append(6, "six"), nullptr, true},
        {"remove the first event", HistoryUse::any, rewrite([](Json& events) { events.erase(events.begin()); }),
         nullptr, true},
        {"audit appended", HistoryUse::append_only,
         [](Json& doc, EventLog&) {
             // Appending to the audit keeps the append_only promise; renaming a member touches
             // only the non-history part.
             doc["audit"].push_back(Json{{"action", "x"}, {"userId", "bm_owner"}});
             doc["members"][0]["name"] = "Renamed";
             return success();
         },
         nullptr, true},
        {"a history collection dropped", HistoryUse::any,
         [](Json& doc, EventLog&) {
             // A whole history collection dropped under HistoryUse::any; the file must then lack
             // the key entirely until the next step brings it back.
             doc.erase("audit");
             return success();
         },
         nullptr, true},
        {"and back", HistoryUse::any,
         [](Json& doc, EventLog&) {
             doc["audit"] = Json::array({Json{{"action", "y"}}});
             return success();
         },
         nullptr, true},
        {"a removal that promised to append, then a refusal", HistoryUse::append_only,
         [](Json& doc, EventLog&) -> Status {
             // get_ref to the array type allows erasing in place. This removal breaks the
             // append_only promise, but the refusal discards it, and the following save must still
             // serialise the audit with its first entry.
             auto& audit = doc["audit"].get_ref<Json::array_t&>();
             audit.erase(audit.begin());
             return Failure("Invalid state");
         },
         nullptr, false},
        {"append at the end", HistoryUse::append_only, append(7, "\n"), nullptr, true},
    };
    // Each step records the document and file first; before the first save there is no file, so
    // file_before is empty.
    for (const Step& step : steps) {
        const Json doc_before = whole_document(store_);
        const Bytes file_before = folder_entries().empty() ? Bytes() : file_bytes();
        if (step.arrange) step.arrange(store_);
        // persist_one saves the one change under the step's history promise.
        Status s = persist_one(store_, step.change, step.history);
        // Restored after every step, so a step that broke the key hands a working one to the next
        // step and plaintext_of can decrypt.
        store_.storage_key.resize(32, 0x42);
        EXPECT_EQ(s.ok(), step.saves) << step.label;
        if (!step.saves) {
            EXPECT_EQ(dump_compact(whole_document(store_)), dump_compact(doc_before)) << step.label;
            EXPECT_EQ(file_bytes(), file_before) << step.label;
        }
        // The decrypted file must equal the compact serialisation of memory byte for byte,
        // whatever text the writer reused.
        EXPECT_EQ(plaintext_of(file_bytes(), store_.storage_key), dump_compact(whole_document(store_))) << step.label;
        EXPECT_EQ(folder_entries(), std::set<std::string>{"community.enc"}) << step.label;
        // The events index follows every swap, failure and reload.
        EXPECT_EQ(store_.events_index(), EventIndex::build(store_.event_log())) << step.label;
    }
    // Events 2, 5, 6 and 7, as traced above the step table.
    EXPECT_EQ(whole_document(store_)["events"].size(), 4u);
    // The events are held as text and the document keeps an empty list.
    EXPECT_EQ(store_.event_log().size(), 4u);
    EXPECT_TRUE(store_.document()["events"].empty());
}

// Commands on events held as text: every saved file is the full serialisation of the document with its
// events, and a refused command or a failed save leaves the held events (and their index) as they were.
TEST_F(CommunityStoreTest, CommandsChangeTheHeldEventsOnlyThroughASave) {
    // Two rooms, so deleting one shows that only its events leave the log.
    const char* const kA = "a1111111-1111-4111-8111-111111111111";
    const char* const kB = "b1111111-1111-4111-8111-111111111111";
    store_.document_ForTest()["roles"] = Json::array({everyone_role()});
    store_.document_ForTest()["rooms"] = Json::array({
        Json{{"id", kA}, {"name", "a"}, {"type", "chat"}, {"creatorId", "bm_owner"}, {"topic", ""}},
        Json{{"id", kB}, {"name", "b"}, {"type", "chat"}, {"creatorId", "bm_owner"}, {"topic", ""}},
    });
    // The rooms are saved first, so every step starts from an existing file.
    save_once();
    // Envelope commands whose ids differ only by n; the same n gives the same id, so the retry
    // after a failed save is the same envelope.
    auto envelope = [](int n, const char* room, const char* kind) {
        return Json{{"type", "envelope"}, {"id", "e000000" + std::to_string(n) + "-0000-4000-8000-000000000000"},
                    {"roomId", room}, {"kind", kind}, {"data", "QUJD"}};
    };
    // Deleting room a with its expected name; the deletion takes that room's events out of the
    // log.
    const Json delete_a{{"type", "deleteRoom"}, {"roomId", kA}, {"expectedName", "a"}};
    struct Step {
        const char* label;
        Json command;
        bool sealing_fails;
        bool saves;
        std::size_t events;
    };
    // Expected events after each step: two inits; the message lost to the failed seal is retried
    // and stored; a message to an unknown room is refused; the failed delete keeps all three; the
    // real delete leaves only b's init, and b's message adds a second.
    const Step steps[] = {
        {"init a", envelope(1, kA, "init"), false, true, 1},
        {"init b", envelope(2, kB, "init"), false, true, 2},
        {"message a, the save fails", envelope(3, kA, "message"), true, false, 2},
        {"message a", envelope(3, kA, "message"), false, true, 3},
        {"refused: no such room", envelope(4, "c1111111-1111-4111-8111-111111111111", "message"), false, false, 3},
        {"delete a, the save fails", delete_a, true, false, 3},
        {"delete a", delete_a, false, true, 1},
        {"message b", envelope(5, kB, "message"), false, true, 2},
    };
    for (const Step& step : steps) {
        const Json before = whole_document(store_);
        const Bytes file_before = file_bytes();
        // Only the seal is broken; the command itself is valid.
        if (step.sealing_fails) store_.storage_key.resize(31);
        auto applied = apply_command(store_, "bm_owner", step.command);
        store_.storage_key.resize(32, 0x42);
        EXPECT_EQ(applied.ok(), step.saves) << step.label;
        if (!step.saves) {
            EXPECT_EQ(dump_compact(whole_document(store_)), dump_compact(before)) << step.label;
            EXPECT_EQ(file_bytes(), file_before) << step.label;
        }
        // Whatever happened, the held document never carries events; they stay in the log.
        EXPECT_TRUE(store_.document()["events"].empty()) << step.label;
        EXPECT_EQ(store_.event_log().size(), step.events) << step.label;
        EXPECT_EQ(plaintext_of(file_bytes(), store_.storage_key), dump_compact(whole_document(store_))) << step.label;
        // The index must follow the log through every step, matching a fresh build from it.
        EXPECT_EQ(store_.events_index(), EventIndex::build(store_.event_log())) << step.label;
    }
}

// The store file is the renamed temporary file, so both are covered.
TEST_F(CommunityStoreTest, StoreAndTemporaryFilesAreOwnerOnlyWhateverTheUmask) {
    // umask(0) removes the process mask, so any permission beyond 0600 would come from the store's
    // own open mode; the old mask is put back right after the save.
    const mode_t old_mask = ::umask(0);
    Status first = persist_document(store_, [](Json&) { return success(); });
    ::umask(old_mask);
    ASSERT_TRUE(first.ok());
    struct stat info {};
    ASSERT_EQ(::stat(store_.path.c_str(), &info), 0);
    // 07777 keeps the permission, setuid, setgid and sticky bits, so only owner read and write may
    // be set.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(CommunityStoreTest, StaleTemporaryFilesAreRemovedAndNothingElse) {
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        std::string name;
        bool removed;
    };
    // Temporaries of the store file community.enc take the form community.<lower-case version-4
    // uuid>.tmp; each near miss differs from that form in one part and must survive.
    const Case cases[] = {
        {"community." + uuid + ".tmp", true},
        {"community.7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp", true},
        {"community.enc", false},
        {"community.lock", false},
        {"server.json", false},
        {"community.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp", false},  // not how a save names it
        {"community.0f8fad5b-d9cb-169f-a165-70867728950e.tmp", false},  // not version 4
        {"community." + uuid + ".tmp.keep", false},
        {"other." + uuid + ".tmp", false},
        {"community." + uuid + "x.tmp", false},
        {uuid + ".tmp", false},
    };
    for (const Case& c : cases) std::ofstream(dir_ / c.name).put('x');
    // Entries of the matching form that are a folder or a symbolic link are not regular files and
    // stay; the link points at server.json, which must not be deleted through it.
    fs::create_directory(dir_ / ("community.aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.tmp"));  // a folder is left
    fs::create_symlink(dir_ / "server.json", dir_ / "community.aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee.tmp");
    fs::create_directory(dir_ / "sub");
    // A matching name in a subfolder survives, since only the store's own folder is scanned.
    std::ofstream(dir_ / "sub" / ("community." + uuid + ".tmp")).put('x');  // only the store's own folder

    // Takes the store file's path and works in the folder that holds it.
    remove_stale_temporary_files(store_.path);

    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(dir_ / "community.aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.tmp"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "community.aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee.tmp"));
    EXPECT_TRUE(fs::exists(dir_ / "sub" / ("community." + uuid + ".tmp")));
    EXPECT_TRUE(fs::exists(dir_ / "server.json"));
}

TEST_F(CommunityStoreTest, StartUpRemovesOrphanChunksAndImageTemporariesOnly) {
    const std::string kept_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string gone_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    const std::string hash(64, 'a');
    const std::string uuid = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    struct Case {
        std::string name;  // below the data folder
        bool removed;
    };
    // A chunk is files/<upload id>-<index> with a decimal index and no leading zero; it stays when
    // the document records its upload, matched regardless of case. Image temporaries are
    // dot-prefixed, with a 64-character lower-case hex hash and a uuid, and take an icon- or
    // banner- prefix only in branding.
    const Case cases[] = {
        {"files/" + kept_id + "-0", false},  // its record is there (written in upper case)
        {"files/" + kept_id + "-7", false},  // any index of a recorded upload
        {"files/" + gone_id + "-0", true},
        {"files/" + gone_id + "-12", true},
        {"files/" + gone_id + "-012", false},  // not the chunk form
        {"files/" + gone_id + "-", false},
        {"files/" + gone_id + "-1.part", false},
        {"files/7C9E6679-7425-40DE-944B-E07FC1F90AE7-0", false},
        {"files/notes.txt", false},
        {"branding/.icon-" + hash + ".webp." + uuid + ".tmp", true},
        {"branding/.banner-" + hash + ".webp." + uuid + ".tmp", true},
        {"branding/icon-" + hash + ".webp", false},
        {"branding/." + hash + ".webp." + uuid + ".tmp", false},  // the expressions form
        {"branding/.icon-" + hash + ".webp." + uuid + ".tmp.bak", false},
        {"expressions/." + hash + ".webp." + uuid + ".tmp", true},
        {"expressions/.icon-" + hash + ".webp." + uuid + ".tmp", false},
        {"expressions/." + hash + ".webp.not-a-uuid-at-all-not-a-uuid-at-all.tmp", false},
        {"expressions/." + std::string(64, 'A') + ".webp." + uuid + ".tmp", false},
        {"." + hash + ".webp." + uuid + ".tmp", false},  // only inside the image folders
        {gone_id + "-0", false},                       // only inside "files"
    };
    for (const char* folder : {"files", "branding", "expressions"}) fs::create_directories(dir_ / folder);
    // The files folder starts open to all; after the cleanup it must have owner-only permissions.
    fs::permissions(dir_ / "files", fs::perms::all);
    for (const Case& c : cases) std::ofstream(dir_ / c.name) << "x";
    const fs::path folder_of_that_form =
        dir_ / "expressions" / ("." + hash + ".webp.aaaaaaaa-bbbb-4ccc-8ddd-000000000000.tmp");
    fs::create_directory(folder_of_that_form);
    // A folder with a chunk's name is left in place, as is a folder with a temporary's name below.
    fs::create_directory(dir_ / "files" / (gone_id + "-3"));  // a folder of that name is somebody else's
    // The only upload record, keyed by the kept id in upper case.
    const Json document = {{"files", {{"0F8FAD5B-D9CB-469F-A165-70867728950E", Json::object()}}}};

    // Takes the data folder and the document whose file records decide which chunks are orphans.
    remove_data_leftovers(dir_, document);

    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(dir_ / "files" / (gone_id + "-3")));
    EXPECT_TRUE(fs::is_directory(folder_of_that_form));
    EXPECT_EQ(fs::status(dir_ / "files").permissions(), fs::perms::owner_all);
}

// The writer's own promise, seen through an entry edited in place (which the store never does): after a
// rollback the kept text is that of the last committed save, after a commit that of the saved document.
TEST_F(CommunityStoreTest, WriterKeepsOnlyTheTextOfCommittedSaves) {
    // The writer used alone, on a plain file, to show which text it keeps between writes.
    SaveWriter writer;
    Json doc = Json::parse(R"({"events":[{"n":1}],"audit":[],"name":"x"})");
    // Writes the current doc through the writer into a fresh file and returns the decrypted text.
    auto written = [&] {
        const fs::path file = dir_ / "written";
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_TRUE(writer.write(fd, doc, store_.storage_key).ok());
        ::close(fd);
        std::ifstream in(file, std::ios::binary);
        return plaintext_of(Bytes(std::istreambuf_iterator<char>(in), {}), store_.storage_key);
    };
    // After this commit the writer keeps the text of the single event.
    written();
    writer.commit();
    doc["events"].push_back(Json{{"n", 2}});
    // The appended entry is new, so it is serialised and the file matches the whole document.
    EXPECT_EQ(written(), dump_compact(doc));
    // The rollback drops what the uncommitted write kept.
    writer.rollback();
    doc["events"][1]["n"] = 3;  // same entry, same size: only the rollback tells the writer to look again
    // The write after the rollback serialises the entry anew, so the in-place change to 3 shows.
    EXPECT_EQ(written(), dump_compact(doc));
    writer.commit();
    doc["events"][1]["n"] = 4;
    // After this commit the writer reuses the text it kept for the second entry, so the in-place
    // change to 4 is not seen and the file still says 3.
    EXPECT_EQ(written(), R"({"audit":[],"events":[{"n":1},{"n":3}],"name":"x"})") << "committed text is reused";
    // forget drops all kept text, so the next write is a full serialisation again.
    writer.forget();
    EXPECT_EQ(written(), dump_compact(doc));
}

TEST_F(CommunityStoreTest, BatchAppliesInOrderUndoesRefusalsAndSavesOnce) {
    save_once();
    // Appends one event and renames the community; `refuse` makes it fail after it changed the copy, so only
    // the batch's undo can take the change back.
    auto change = [](const char* id, bool refuse) -> StoreChange {
        // The change appends an event numbered by log size plus one, renames, pushes its id to
        // custom.touched and adds a new key before it may refuse, so the undo must take back each
        // of these.
        return [id, refuse](Json& copy, EventLog& log) -> Status {
            log.append(Json{{"id", id}, {"roomId", "room"}, {"sequence", log.size() + 1}});
            copy["name"] = id;
            copy["custom"]["touched"].push_back(id);
            copy["fresh"] = id;  // a key the document did not have
            if (refuse) return Failure(std::string("refused ") + id);
            return success();
        };
    };
    struct Case {
        const char* label;
        std::vector<std::pair<const char*, bool>> changes;  // id, refused
        bool save_fails;
        std::vector<std::string> results;  // "ok" or the failure
        std::vector<std::string> stored;   // event ids after the batch
        bool written;                      // the store file was rewritten
    };
    // Worked case: with b refused in the middle, a and c remain, so events, touched and name end
    // on c. With all refused nothing changed and the file is not rewritten; a failed save fails
    // the whole batch.
    const Case cases[] = {
        {"all valid", {{"a", false}, {"b", false}, {"c", false}}, false, {"ok", "ok", "ok"}, {"a", "b", "c"}, true},
        {"one refused in the middle", {{"a", false}, {"b", true}, {"c", false}}, false,
         {"ok", "refused b", "ok"}, {"a", "c"}, true},
        {"refused first and last", {{"a", true}, {"b", false}, {"c", true}}, false,
         {"refused a", "ok", "refused c"}, {"b"}, true},
        {"all refused", {{"a", true}, {"b", true}}, false, {"refused a", "refused b"}, {}, false},
        {"failed save", {{"a", false}, {"b", true}, {"c", false}}, true, {}, {}, false},
    };
    // The undo keeps the whole non-history part, or only the keys the caller names for each change.
    const ChangeKeys named = std::vector<std::string>{"name", "custom", "fresh", "events"};
    // Every case runs twice: once with no keys, so the undo keeps the whole non-history part, and
    // once naming the keys each change touches.
    for (const bool keyed : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + (keyed ? ", named keys" : ""));
        // Holding a copy of the document, whose events list is empty, resets the log to no events.
        // Name, custom and fresh are reset so every case starts alike, and a save puts that state
        // on disk.
        hold_document(store_, Json(store_.document()));
        store_.document_ForTest().erase("fresh");
        store_.document_ForTest()["name"] = "Den";
        store_.document_ForTest()["custom"] = Json{{"kept", {1, 2.5}}, {"touched", Json::array()}};
        save_once();
        const Json doc_before = whole_document(store_);
        const EventIndex index_before = store_.events_index();
        const Bytes before = file_bytes();
        std::vector<StoreChange> changes;
        for (const auto& [id, refused] : c.changes) changes.push_back(change(id, refused));
        if (c.save_fails) store_.storage_key.resize(31);
        // An empty keys vector names no keys for any change.
        const std::vector<ChangeKeys> keys(keyed ? changes.size() : 0, named);
        auto results = persist_batch(store_, changes, HistoryUse::append_only, keys);
        if (c.save_fails) store_.storage_key.resize(32, 0x42);

        if (c.save_fails) {
            EXPECT_FALSE(results.ok());
            EXPECT_TRUE(json_equal(whole_document(store_), doc_before));
            EXPECT_TRUE(store_.events_index() == index_before);
            EXPECT_EQ(file_bytes(), before);
            // After a failed save only the unchanged state is checked, not per-change results.
            continue;
        }
        ASSERT_TRUE(results.ok());
        std::vector<std::string> got;
        for (const Status& r : *results) got.push_back(r.ok() ? "ok" : r.error().message);
        EXPECT_EQ(got, c.results);
        std::vector<std::string> stored;
        std::vector<std::string> touched;
        const Json whole = whole_document(store_);
        for (const Json& e : whole["events"]) stored.push_back(e["id"].get<std::string>());
        for (const Json& t : store_.document()["custom"]["touched"]) touched.push_back(t.get<std::string>());
        EXPECT_EQ(stored, c.stored);
        // The non-history part holds exactly what the accepted changes did, in order.
        EXPECT_EQ(touched, c.stored);
        // With no accepted change the name stays Den; otherwise it is the last accepted change's
        // id.
        EXPECT_EQ(store_.document()["name"], c.stored.empty() ? Json("Den") : Json(c.stored.back()));
        EXPECT_EQ(field_or_null(store_.document(), "fresh"), c.stored.empty() ? Json() : Json(c.stored.back()));
        EXPECT_EQ(store_.document()["custom"]["kept"], Json::array({1, 2.5}));
        EXPECT_TRUE(store_.events_index() == EventIndex::build(store_.event_log()));
        // The file is rewritten only when at least one change was accepted.
        EXPECT_EQ(file_bytes() != before, c.written);
        EXPECT_TRUE(json_equal(on_disk(), whole_document(store_)));
    }
}

// At the load the events move into the log: the document keeps an empty list, the index describes the log, and the
// next save writes the same document back.
TEST_F(CommunityStoreTest, LoadedEventsMoveIntoTheLog) {
    // A document as it would arrive from disk, with two events in its list.
    Json loaded = store_.document();
    loaded["events"] = Json::array({event(1, "one"), event(2, "two")});
    // Holding it moves the events into the log; whole_document puts them back at the same key, so
    // its dump equals the loaded text.
    hold_document(store_, loaded);
    EXPECT_TRUE(store_.document()["events"].empty());
    EXPECT_EQ(store_.event_log().size(), 2u);
    EXPECT_EQ(store_.events_index(), EventIndex::build(EventLog::from_array(loaded["events"])));
    EXPECT_EQ(dump_compact(whole_document(store_)), dump_compact(loaded));
    save_once();
    // The save writes back exactly the loaded document's compact text.
    EXPECT_EQ(plaintext_of(file_bytes(), store_.storage_key), dump_compact(loaded));
}

// An append that meets a refused allocation leaves the log exactly as it was, so the next save still writes a file
// that loads back (a separator left behind used to make the next file unreadable).
TEST_F(CommunityStoreTest, AppendMeetingARefusedAllocationLeavesTheLogAsItWas) {
    const std::string big(std::size_t{1} << 20, 'x');  // its text needs an allocation at least this large
    const auto append = [](int n, std::string data) -> StoreChange {
        return [n, data](Json&, EventLog& log) {
            log.append(event(n, data));
            return success();
        };
    };
    struct Case {
        const char* label;
        std::function<void(EventLog& log, const Json& entry)> append;
    };
    const Case cases[] = {
        {"append", [](EventLog& log, const Json& entry) {
             // Armed right before the append, so only the append's large allocation is refused.
             refuse_allocation_from(std::size_t{1} << 20);
             log.append(entry);
         }},
        {"append_all", [](EventLog& log, const Json& entry) {
             // The second log is filled before arming, so only the merge into the target log is
             // refused.
             EventLog more;
             more.append(entry);
             refuse_allocation_from(std::size_t{1} << 20);
             log.append_all(more);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        hold_document(store_, Json(store_.document()));
        save_once();
        EXPECT_TRUE(persist_one(store_, append(1, "one"), HistoryUse::append_only).ok());
        EXPECT_TRUE(persist_one(store_, append(2, "two"), HistoryUse::append_only).ok());
        const EventLog before = store_.event_log();
        const Json entry = event(3, big);
        // A copy of the log takes the append directly, to check that it keeps both its entries and
        // its joined text after the throw.
        EventLog direct = before;
        EXPECT_THROW(c.append(direct, entry), std::bad_alloc);
        // Disarms in case the refusal was never consumed, so later allocations are unaffected.
        refuse_allocation_from(0);
        EXPECT_EQ(direct.joined(), before.joined());
        EXPECT_EQ(direct, before);
        const StoreChange refused = [&](Json&, EventLog& log) {
            c.append(log, entry);
            return success();
        };
        // The bad_alloc escapes persist_one, and the held log must still equal its state before.
        EXPECT_THROW((void)persist_one(store_, refused, HistoryUse::append_only), std::bad_alloc);
        refuse_allocation_from(0);
        EXPECT_EQ(store_.event_log(), before);
        EXPECT_EQ(store_.event_log().joined(), before.joined());
        // The next save after the throw must produce a file that loads and holds events 1, 2 and
        // 4.
        EXPECT_TRUE(persist_one(store_, append(4, "after"), HistoryUse::append_only).ok());
        const Json loaded = on_disk();
        EXPECT_EQ(dump_compact(field_or_null(loaded, "events")),
                  dump_compact(Json::array({event(1, "one"), event(2, "two"), event(4, "after")})));
        EXPECT_TRUE(json_equal(loaded, whole_document(store_)));
    }
}

// A batch's working copy holds only the keys its commands may alter; the rest stays the document's, which
// readers go on seeing until the batch is settled. An envelope batch copies neither the audit nor the file
// records, and its save reuses the audit's kept text; what a batch appends to the audit joins it in place, so
// the next save reuses its text too.
TEST_F(CommunityStoreTest, BatchCopiesOnlyTheKeysItsCommandsMayAlter) {
    const char* const kRoom = "a1111111-1111-4111-8111-111111111111";
    store_.document_ForTest()["roles"] = Json::array({everyone_role()});
    store_.document_ForTest()["rooms"] = Json::array(
        {Json{{"id", kRoom}, {"name", "a"}, {"type", "chat"}, {"creatorId", "bm_owner"}, {"topic", ""}}});
    store_.document_ForTest()["files"] = Json{{"u1", {{"room", kRoom}, {"size", 3}}}};
    for (int n = 0; n < 20; ++n)
        store_.document_ForTest()["audit"].push_back(Json{{"action", "createRoom"}, {"userId", "bm_owner"}, {"at", "t"}});
    save_once();
    save_once();  // the audit's text is kept from here on

    // Wraps a dispatcher command as a store change: it runs execute_command on the batch's working
    // copy and log, with the store's clock, ids and current events index, and keeps only the
    // status.
    const auto command_change = [&](std::string actor, Command command) -> StoreChange {
        return [&, actor, command = std::move(command)](Json& copy, EventLog& log) -> Status {
            const DispatchEnv env{*store_.clock, *store_.ids, store_.events_index(), log};
            Result<std::optional<Json>> executed = execute_command(copy, actor, command, env);
            if (!executed) return std::move(executed).error();
            return success();
        };
    };
    const auto envelope = [&](int n, const char* kind) {
        return command_change("bm_owner", client_command(Json{{"type", "envelope"},
                                                              {"id", "e000000" + std::to_string(n) + "-0000-4000-8000-000000000000"},
                                                              {"roomId", kRoom}, {"kind", kind}, {"data", "QUJD"}}));
    };
    const auto admission = [&](const char* id) {
        return command_change(id, admit_member_command(Json{{"id", id}, {"name", id}}));
    };
    // A change that renames the community and audits it, as a rename would.
    const StoreChange rename = [](Json& copy, EventLog&) {
        copy["name"] = "Renamed";
        copy["audit"].push_back(Json{{"action", "updateServer"}, {"userId", "bm_owner"}, {"at", "t"}});
        return success();
    };
    // Keys passed for each change: an envelope names only events, an admission members and audit,
    // a rename name and audit.
    const ChangeKeys envelope_keys = std::vector<std::string>{"events"};
    const ChangeKeys admission_keys = std::vector<std::string>{"members", "audit"};
    const ChangeKeys rename_keys = std::vector<std::string>{"name", "audit"};
    struct Step {
        const char* label;
        std::vector<StoreChange> changes;
        ChangeKeys keys;
        bool save_fails;
        std::vector<std::string> copied;  // the keys the working copy holds
        std::size_t fresh;                // history entries the save serialised anew
    };
    // The copied column never holds audit or events: audit entries join the document in place, and
    // events go through the log. fresh is 1 only for renames, which add one audit entry.
    const Step steps[] = {
        {"envelopes", {envelope(1, "init"), envelope(2, "message")}, envelope_keys, false, {}, 0},
        {"admissions", {admission("bm_a"), admission("bm_b")}, admission_keys, false, {"members"}, 0},
        {"an envelope after them", {envelope(3, "message")}, envelope_keys, false, {}, 0},
        {"a rename with its audit entry", {rename}, rename_keys, false, {"name"}, 1},
        {"an envelope after it", {envelope(4, "message")}, envelope_keys, false, {}, 0},
        {"a rename whose save fails", {rename}, rename_keys, true, {"name"}, 1},
        {"an envelope after the failure", {envelope(5, "message")}, envelope_keys, false, {}, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        const Json before = whole_document(store_);
        // Addresses of the audit array, its first entry and the file records, taken to show later
        // that no step replaced them.
        const void* audit = &store_.document()["audit"].get_ref<const Json::array_t&>();
        const void* first_entry = &store_.document()["audit"][0].get_ref<const Json::object_t&>();
        const void* files = &store_.document()["files"].get_ref<const Json::object_t&>();
        const std::vector<ChangeKeys> keys(step.changes.size(), step.keys);

        // Each save step needs a turn from the store's save order; try_take succeeds here because
        // nothing else holds one.
        std::optional<SaveOrder::Turn> turn = store_.order->try_take();
        ASSERT_TRUE(turn.has_value());
        // prepare_save applies the changes to a working copy and leaves the held document as
        // readers see it.
        Result<PreparedSave> prepared = prepare_save(*turn, store_, step.changes, HistoryUse::append_only, keys);
        ASSERT_TRUE(prepared.ok());
        std::vector<std::string> copied;
        for (const auto& [key, value] : prepared->copy.items()) copied.push_back(key);
        EXPECT_EQ(copied, step.copied);
        // Readers meanwhile see the saved document, its values where they were.
        EXPECT_TRUE(json_equal(whole_document(store_), before));
        EXPECT_EQ(&store_.document()["files"].get_ref<const Json::object_t&>(), files);

        if (step.save_fails) store_.before_rename_ForTest = []() -> Status { return Failure("No space left on device"); };
        // write_prepared consumes the prepared save; with the hook failing, its result carries
        // that failure instead of a written file.
        WrittenSave written = write_prepared(*turn, std::move(*prepared));
        store_.before_rename_ForTest = nullptr;
        EXPECT_EQ(written.written().ok(), !step.save_fails);
        if (written.written()) {
            // Counts the history entries the writer serialised anew for this save instead of
            // reusing kept text.
            EXPECT_EQ(store_.writer->fresh_entries_ForTest(), step.fresh);
        }
        // settle_save makes memory follow a written save; for a failed one it reports the failure
        // and memory stays as before.
        auto settled = settle_save(*turn, store_, std::move(written));
        EXPECT_EQ(settled.ok(), !step.save_fails);
        if (step.save_fails) {
            EXPECT_TRUE(json_equal(whole_document(store_), before));
        }

        // The audit array and its first entry keep their addresses through every step, written or
        // failed, so appended entries joined the existing array.
        EXPECT_EQ(&store_.document()["audit"].get_ref<const Json::array_t&>(), audit);
        EXPECT_EQ(&store_.document()["audit"][0].get_ref<const Json::object_t&>(), first_entry);
        EXPECT_EQ(&store_.document()["files"].get_ref<const Json::object_t&>(), files);
        EXPECT_EQ(plaintext_of(file_bytes(), store_.storage_key), dump_compact(whole_document(store_)));
    }
    // Five envelopes; 20 planted audit entries plus one from the rename whose save succeeded; the
    // owner plus two admitted members.
    EXPECT_EQ(store_.event_log().size(), 5u);
    EXPECT_EQ(store_.document()["audit"].size(), 21u);
    EXPECT_EQ(store_.document()["members"].size(), 3u);
}

// Once the store file holds a save nothing fails it: a refused allocation at any point after the rename (each in
// turn, until none is left to refuse) leaves each change with its own answer, memory holding what the file holds,
// and the next save keeping the batch.
TEST_F(CommunityStoreTest, ARefusedAllocationAfterTheRenameLeavesTheSaveWritten) {
    // Appends an event, an audit entry and a rename, then refuses when accepted is false, so
    // refused changes must still be undone while allocations are being refused.
    const auto append = [](int n, bool accepted) -> StoreChange {
        return [n, accepted](Json& copy, EventLog& log) -> Status {
            log.append(event(n, "data"));
            copy["audit"].push_back(Json{{"n", n}});
            copy["name"] = "Renamed " + std::to_string(n);
            if (!accepted) return Failure("Refused");
            return success();
        };
    };
    struct Case {
        const char* label;
        HistoryUse history;
        std::vector<StoreChange> changes;
        std::vector<std::string> answers;
    };
    const Case cases[] = {
        {"an appending batch", HistoryUse::append_only, {append(1, true), append(2, false), append(3, true)},
         {"ok", "Refused", "ok"}},
        {"a change that may do anything", HistoryUse::any, {append(1, true)}, {"ok"}},
    };
    save_once();
    const Json start = whole_document(store_);
    // One key list naming only name for each change.
    const std::vector<ChangeKeys> keys(3, std::vector<std::string>{"name"});
    for (const Case& c : cases) {
        bool refused = true;
        // n counts allocations made after the rename; each pass refuses the nth, until a pass
        // makes fewer than n allocations or n reaches 10000.
        for (long n = 1; refused && n < 10000; ++n) {
            SCOPED_TRACE(std::string(c.label) + ", allocation " + std::to_string(n));
            // Every pass starts from the same document, put back on disk.
            hold_document(store_, start);
            save_once();
            // The hook arms the count trigger right after the rename, so only allocations made
            // once the file is in place are refused.
            store_.after_rename_ForTest = [n] { refuse_allocation_number(n); };
            Result<std::vector<Status>> saved = persist_batch(store_, c.changes, c.history, keys);
            // exchange(0) both disarms and reads: a value above 0 means the nth allocation never
            // came, which ends the loop.
            refused = allocations_until_refusal.exchange(0) <= 0;
            store_.after_rename_ForTest = nullptr;
            // Even with an allocation refused after the rename, the save reports success with each
            // change's own answer.
            ASSERT_TRUE(saved.ok());
            std::vector<std::string> answers;
            for (const Status& st : *saved) answers.push_back(st.ok() ? "ok" : st.error().message);
            EXPECT_EQ(answers, c.answers);
            EXPECT_TRUE(json_equal(on_disk(), whole_document(store_)));
            EXPECT_TRUE(store_.events_index() == EventIndex::build(store_.event_log()));
            // A further save must keep the batch: changes 1 and 3 for the appending batch, so
            // Renamed 3 and two events; Renamed 1 and one event for the single change.
            save_once();
            const Json kept = on_disk();
            EXPECT_EQ(kept["name"], c.answers.size() == 1 ? "Renamed 1" : "Renamed 3");
            EXPECT_EQ(kept["events"].size(), c.answers.size() == 1 ? 1u : 2u);
            EXPECT_TRUE(json_equal(kept, whole_document(store_)));
        }
        // The loop must have ended because allocations ran out, not at the cap.
        EXPECT_FALSE(refused) << c.label;
    }
}

// A settle takes only what its own write made, and a write only what a prepare made: no settle of a prepared save,
// no written save made by hand, no copies of either.
static_assert(!std::is_invocable_v<decltype(&settle_save), const SaveOrder::Turn&, CommunityStore&, PreparedSave&&>);
// WrittenSave cannot be built from a prepared save and a status, so only write_prepared makes one.
static_assert(!std::is_constructible_v<WrittenSave, PreparedSave&&, Status>);
static_assert(!std::is_copy_constructible_v<WrittenSave> && !std::is_copy_constructible_v<PreparedSave>);
// write_prepared rejects a const prepared save, so a prepared save must be moved into the write.
static_assert(!std::is_invocable_v<decltype(&write_prepared), const SaveOrder::Turn&, const PreparedSave&>);

// Each step takes the store's own turn: a released turn, or another order's, is refused ("Invalid state") and the
// store file, memory and folder stay as they were.
TEST_F(CommunityStoreTest, TheStepsRefuseAReleasedOrForeignTurn) {
    save_once();
    const Bytes file_before = file_bytes();
    const Json before = whole_document(store_);
    const StoreChange rename = [](Json& copy, EventLog&) {
        copy["name"] = "Renamed";
        return success();
    };
    // A second, unrelated order whose turns the store's steps must refuse.
    SaveOrder other;
    {
        // The braces end this turn's life before the loop takes another from the same order.
        std::optional<SaveOrder::Turn> foreign = other.try_take();
        ASSERT_TRUE(foreign.has_value());
        Result<PreparedSave> prepared = prepare_save(*foreign, store_, std::span(&rename, 1), HistoryUse::any);
        ASSERT_FALSE(prepared.ok());
        EXPECT_EQ(prepared.error().message, "Invalid state");
    }
    enum class Turn { released, foreign };
    for (const Turn which : {Turn::released, Turn::foreign}) {
        SCOPED_TRACE(which == Turn::released ? "released" : "another order's");
        std::optional<SaveOrder::Turn> turn = store_.order->try_take();
        ASSERT_TRUE(turn.has_value());
        Result<PreparedSave> prepared = prepare_save(*turn, store_, std::span(&rename, 1), HistoryUse::any);
        ASSERT_TRUE(prepared.ok());
        std::optional<SaveOrder::Turn> foreign = other.try_take();
        ASSERT_TRUE(foreign.has_value());
        // Releasing the store's turn after the prepare leaves it unusable for the write.
        if (which == Turn::released) turn->release();
        // The write is refused with either the released turn or the other order's, and nothing
        // reaches the file.
        WrittenSave written = write_prepared(which == Turn::released ? *turn : *foreign, std::move(*prepared));
        ASSERT_FALSE(written.written().ok());
        EXPECT_EQ(written.written().error().message, "Invalid state");
        EXPECT_EQ(file_bytes(), file_before);
        // A fresh turn after the release, or the store's still-held one, so the settle gets a turn
        // of the store's own; it must still report the failed write.
        std::optional<SaveOrder::Turn> own = which == Turn::released ? store_.order->try_take() : std::move(turn);
        ASSERT_TRUE(own.has_value());
        auto settled = settle_save(*own, store_, std::move(written));
        ASSERT_FALSE(settled.ok());
        EXPECT_EQ(settled.error().message, "Invalid state");
        EXPECT_TRUE(json_equal(whole_document(store_), before));
        EXPECT_EQ(folder_entries(), (std::set<std::string>{"community.enc"}));
    }
}

// In the checks mode a value the working copy lent to a batch must come back as it went: one edited in place at the
// same size, by a change accepted or refused, stops the process where it shows.
TEST_F(CommunityStoreTest, ChecksModeCatchesALentValueEditedInPlace) {
    // Skips unless the checks mode is on; the message names the switch.
    if (!event_index_checks_enabled()) GTEST_SKIP() << "the checks mode is off (BM_CHECK_EVENT_INDEX)";
    // The threadsafe style runs each death test in a fresh run of the test binary instead of a
    // plain fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    save_once();
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "accepted");
        const StoreChange planted = [refused](Json& copy, EventLog&) -> Status {
            copy["name"] = "Renamed";
            // The integer goes from 1 to 7, the same size, inside a key the change did not name.
            copy["custom"]["kept"][0] = 7;  // lent: the change names only "name"
            if (refused) return Failure("Refused");
            return success();
        };
        const std::vector<ChangeKeys> keys{std::vector<std::string>{"name"}};
        // Both the accepted and the refused change must stop the process with a message naming the
        // lent key.
        EXPECT_DEATH((void)persist_batch(store_, std::span(&planted, 1), HistoryUse::append_only, keys),
                     "edited the lent value \"custom\" in place");
    }
    // Untouched, the same batch goes through.
    const StoreChange honest = [](Json& copy, EventLog&) -> Status {
        copy["name"] = "Renamed";
        return success();
    };
    const std::vector<ChangeKeys> keys{std::vector<std::string>{"name"}};
    EXPECT_TRUE(persist_batch(store_, std::span(&honest, 1), HistoryUse::append_only, keys).ok());
}

TEST(LockFileOwner, ClosesItsDescriptorOnce) {
    // A pipe gives a real descriptor; the write end is closed at once and only the read end is
    // handed over.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    {
        LockFile a(fds[0]);
        // Moving the owner leaves the source empty and hands the descriptor to b, which keeps it
        // open.
        LockFile b(std::move(a));
        EXPECT_FALSE(a.is_open());
        EXPECT_EQ(b.fd(), fds[0]);
        EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
    }
    // F_GETFD fails on a closed descriptor, so -1 shows the descriptor was closed when b went out
    // of scope.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed when the owner went away
}

}  // namespace
}  // namespace bm

// Replaces the global allocator for the whole test binary: every allocation first asks the
// triggers whether to fail, then comes from malloc. A zero size is raised to 1, so a successful
// request never returns null.
void* operator new(std::size_t size) {
    if (bm::allocation_refused(size)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Deallocation matches the malloc above; the sized form ignores its size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
