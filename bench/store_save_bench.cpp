// Cost of one save of an accepted change against the cost of the disk: for stores of 1, 10 and 50 MB, made of
// many small events or of few large ones, one save (an event appended, as an accepted envelope does) is timed
// against writing, syncing and renaming a file of the same size and syncing its folder, measured in the same
// run, interleaved, so the machine's noise hits both alike. Prints medians and their ratio; asserts nothing.
// Then the save and the store's size by members and stored events (the README's sizing table), and the Google
// Benchmark cases (opening a store) as usual.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/dispatch.hpp"
#include "domain/envelope.hpp"
#include "domain/event_index.hpp"
#include "store/community_store.hpp"
#include "store/internal/persist_batch.hpp"
#include "store/store_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bm::Json event_of(std::size_t data_bytes, std::uint64_t sequence) {
    return {{"type", "envelope"},
            {"id", bm::new_uuid_v4()},
            {"roomId", "a1111111-1111-4111-8111-111111111111"},
            {"kind", "message"},
            {"data", std::string(data_bytes, 'Q')},
            {"senderId", "bm_0123456789abcdef"},
            {"sequence", sequence},
            {"createdAt", "2025-03-04T05:06:07.089Z"}};
}

bm::Json document_of(std::size_t total_bytes, std::size_t data_bytes) {
    bm::Json doc = bm::Json::parse(R"({"id":"c","name":"n","ownerId":null,"setupHash":null,
        "rooms":[],"members":[],"roles":[],"audit":[],"events":[]})");
    const std::size_t per_event = data_bytes + 200;
    for (std::uint64_t i = 0; i * per_event < total_bytes; ++i) doc["events"].push_back(event_of(data_bytes, i + 1));
    return doc;
}

double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The floor: what any durable replacement of a file of this size costs on this disk.
double floor_once(const fs::path& folder, const std::string& bytes) {
    const fs::path temp = folder / "floor.tmp";
    const fs::path target = folder / "floor.bin";
    auto start = Clock::now();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    (void)::fsync(fd);
    ::close(fd);
    (void)::rename(temp.c_str(), target.c_str());
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    (void)::fsync(dir);
    ::close(dir);
    return millis_since(start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A store in a scratch folder holding a document, saved once (the first save builds what later saves reuse, as
// start-up normalisation does in the server); `save_appended` times one save of an appended event.
class ScratchStore {
public:
    ScratchStore(bm::Json document, std::size_t data_bytes) : data_bytes_(data_bytes) {
        std::string pattern = (fs::temp_directory_path() / "bm-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        folder_ = pattern;
        store_.path = folder_ / "community.enc";
        store_.storage_key = bm::Bytes(32, 7);
        bm::hold_document(store_, std::move(document));
        next_ = store_.event_log.size() + 1;
        (void)bm::persist_document(store_, [](bm::Json&) { return bm::success(); });
    }
    ScratchStore(const ScratchStore&) = delete;
    ScratchStore& operator=(const ScratchStore&) = delete;
    ~ScratchStore() {
        if (!folder_.empty()) fs::remove_all(folder_);
    }

    bool made() const { return !folder_.empty(); }
    const fs::path& folder() const { return folder_; }
    const bm::CommunityStore& store() const { return store_; }

    // Milliseconds, or nothing (with the failure printed) when the save failed.
    std::optional<double> save_appended(bm::HistoryUse history) {
        const bm::StoreChange append_event = [&](bm::Json&, bm::EventLog& log) {
            log.append(event_of(data_bytes_, next_));
            return bm::success();
        };
        const auto start = Clock::now();
        auto results = bm::persist_batch(store_, std::span<const bm::StoreChange>(&append_event, 1), history);
        bm::Status saved = !results ? bm::Status(results.error()) : std::move(results->front());
        const double took = millis_since(start);
        ++next_;
        if (saved) return took;
        std::printf("save failed: %s\n", saved.error().message.c_str());
        return std::nullopt;
    }

private:
    fs::path folder_;
    bm::CommunityStore store_;
    std::size_t data_bytes_;
    std::uint64_t next_ = 1;
};

void compare_with_floor(const char* shape, std::size_t megabytes, std::size_t data_bytes, int rounds) {
    ScratchStore scratch(document_of(megabytes << 20, data_bytes), data_bytes);
    if (!scratch.made()) return;
    const std::string same_size(fs::file_size(scratch.store().path), 'x');
    std::vector<double> saves;
    std::vector<double> floors;
    for (int i = 0; i < rounds; ++i) {
        floors.push_back(floor_once(scratch.folder(), same_size));
#ifdef BM_BENCH_GENERIC_SAVE
        const bm::HistoryUse history = bm::HistoryUse::any;
#else
        const bm::HistoryUse history = bm::HistoryUse::append_only;
#endif
        const std::optional<double> save = scratch.save_appended(history);
        if (!save) break;
        saves.push_back(*save);
    }
    if (saves.empty()) return;
    const double save = median(saves);
    const double floor = median(floors);
    std::printf("%-6s %3zu MB  events %7zu  save %8.1f ms  floor %8.1f ms  ratio %5.2f\n", shape, megabytes,
                scratch.store().event_log.size(), save, floor, save / floor);
    std::fflush(stdout);
}

// A community of `members` member records (as admission stores them) and `events` stored events of 300
// characters of ciphertext each, the shape burst_events.py pre-fills: the store sizes of the README's sizing table.
bm::Json community_of(std::size_t members, std::size_t events) {
    bm::Json doc = document_of(0, 300);
    for (std::size_t i = 0; i < members; ++i) {
        char id[72];
        std::snprintf(id, sizeof id, "bm_%064zx", i);
        doc["members"].push_back({{"id", id},
                                  {"name", "Member " + std::to_string(i)},
                                  {"publicKey", std::string(43, 'K') + "="},
                                  {"availability", "online"},
                                  {"statusText", ""},
                                  {"statusExpiresAt", nullptr},
                                  {"roleIds", bm::Json::array()}});
    }
    for (std::uint64_t i = 0; i < events; ++i) doc["events"].push_back(event_of(300, i + 1));
    return doc;
}

// One save of an appended envelope (median) and the store file's size, by members and stored events.
void sizing_saves(int rounds) {
    std::printf("\nsizing: one save of an appended envelope by members and stored events (median of %d)\n", rounds);
    for (std::size_t members : {50, 500, 2000}) {
        for (std::size_t events : {1000, 50000}) {
            ScratchStore scratch(community_of(members, events), 300);
            if (!scratch.made()) return;
            std::vector<double> saves;
            for (int i = 0; i < rounds; ++i) {
                const std::optional<double> save = scratch.save_appended(bm::HistoryUse::append_only);
                if (!save) break;
                saves.push_back(*save);
            }
            if (saves.empty()) continue;
            std::printf("members %5zu  events %6zu  store %6.1f MiB  save %7.1f ms\n", members, events,
                        static_cast<double>(fs::file_size(scratch.store().path)) / (1 << 20), median(saves));
            std::fflush(stdout);
        }
    }
}

void BM_OpenStore(benchmark::State& state) {
    bm::Bytes key(32, 7);
    bm::Bytes file = *bm::seal_store(document_of(static_cast<std::size_t>(state.range(0)) << 20, 200), key);
    for (auto _ : state) benchmark::DoNotOptimize(bm::open_store(file, key));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(BM_OpenStore)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// A community whose one chat room, opened by its creator, holds `events` events.
bm::Json room_with_events(std::size_t events) {
    bm::Json doc = document_of(0, 200);
    doc["members"].push_back(bm::Json::parse(R"({"id":"bm_0123456789abcdef","name":"M","roleIds":[]})"));
    doc["roles"].push_back(bm::Json::parse(R"({"id":"00000000-0000-4000-8000-000000000000","name":"@everyone",
        "permissions":["viewChannel","sendMessages","connect"],"position":0,"color":"#99aab5"})"));
    doc["rooms"].push_back(bm::Json::parse(R"({"id":"a1111111-1111-4111-8111-111111111111","name":"general",
        "type":"chat","creatorId":"bm_0123456789abcdef","topic":""})"));
    for (std::uint64_t i = 0; i < events; ++i) doc["events"].push_back(event_of(200, i + 1));
    doc["events"][0]["kind"] = "init";
    return doc;
}

// One message envelope through the room rules (no save) against the number of stored events: with the kept
// index (argument 1) and with an index made for the call (0), which costs what the old full scan did.
void BM_EnvelopeRules(benchmark::State& state) {
    bm::Json doc = room_with_events(static_cast<std::size_t>(state.range(0)));
    bm::EventLog log = bm::EventLog::from_array(doc["events"]);
    doc["events"] = bm::Json::array();
    const bm::EventIndex index = bm::EventIndex::build(log);
    bm::ManualClock clock;
    bm::Json command = bm::Json::parse(R"({"type":"envelope","roomId":"a1111111-1111-4111-8111-111111111111",
        "kind":"message","data":"QUJD"})");
    for (auto _ : state) {
        command["id"] = bm::new_uuid_v4();
        const bm::EventIndex made = state.range(1) ? bm::EventIndex() : bm::EventIndex::build(log);
        auto event = bm::apply_envelope(doc, "bm_0123456789abcdef", command, clock, state.range(1) ? index : made, log);
        if (!event) state.SkipWithError(event.error().message.c_str());
        log.truncate(log.size() - 1);  // the index keeps describing the log
    }
}
BENCHMARK(BM_EnvelopeRules)->ArgsProduct({{1000, 10000, 50000}, {1, 0}})->Unit(benchmark::kMicrosecond);

// Building the index at start-up and after a change that may remove events.
void BM_EventIndexBuild(benchmark::State& state) {
    const bm::EventLog log = bm::EventLog::from_array(room_with_events(static_cast<std::size_t>(state.range(0)))["events"]);
    for (auto _ : state) benchmark::DoNotOptimize(bm::EventIndex::build(log));
}
BENCHMARK(BM_EventIndexBuild)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // --sizing: only the sizing table's saves.
    if (argc == 2 && std::string_view(argv[1]) == "--sizing") {
        sizing_saves(15);
        return 0;
    }
    std::printf("save of one appended event against write+fsync+rename+folder sync of the same size (medians)\n");
    for (std::size_t megabytes : {1, 10, 50}) {
        const int rounds = megabytes >= 50 ? 7 : 15;
        compare_with_floor("small", megabytes, 200, rounds);        // about 400 bytes per event
        compare_with_floor("large", megabytes, 256 << 10, rounds);  // 256 KiB per event
    }
    sizing_saves(15);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
