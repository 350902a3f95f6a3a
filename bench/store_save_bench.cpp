// Cost of one copy-on-write save as the community's history grows: deep copy, compact JSON, AES-GCM,
// write, flush, rename. Reports only.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "store/community_store.hpp"
#include "store/store_file.hpp"

namespace {

bm::Json document_with_events(std::int64_t events) {
    bm::Json doc = bm::Json::parse(R"({"id":"c","name":"n","ownerId":null,"setupHash":null,
        "rooms":[],"members":[],"roles":[],"audit":[],"events":[]})");
    for (std::int64_t i = 0; i < events; ++i) {
        doc["events"].push_back({{"type", "envelope"},
                                 {"id", bm::new_uuid_v4()},
                                 {"roomId", "a1111111-1111-4111-8111-111111111111"},
                                 {"kind", "message"},
                                 {"data", std::string(200, 'Q')},
                                 {"senderId", "bm_0123456789abcdef"},
                                 {"sequence", static_cast<std::uint64_t>(i + 1)},
                                 {"createdAt", "2025-03-04T05:06:07.089Z"}});
    }
    return doc;
}

void BM_PersistDocument(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "bm-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    bm::CommunityStore store;
    store.path = std::filesystem::path(pattern) / "community.enc";
    store.storage_key = bm::Bytes(32, 7);
    store.document = document_with_events(state.range(0));
    for (auto _ : state) {
        bm::Status saved = bm::persist_document(store, [](bm::Json& doc) {
            doc["name"] = "renamed";
            return bm::success();
        });
        if (!saved) state.SkipWithError(saved.error().message.c_str());
    }
    std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_PersistDocument)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_OpenStore(benchmark::State& state) {
    bm::Bytes key(32, 7);
    bm::Bytes file = *bm::seal_store(document_with_events(state.range(0)), key);
    for (auto _ : state) benchmark::DoNotOptimize(bm::open_store(file, key));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(BM_OpenStore)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
