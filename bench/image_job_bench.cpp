// Time of one image job (process_image) on typical large uploads: a 2048 x 2048 JPEG to an icon, a banner and an
// emoji, and a 100-frame 480 x 480 GIF to a GIF expression. Where `vips` (libvips-tools) is on the PATH, the same
// input also goes through `vips thumbnail` and the counter vips_ratio is our time over vips's time (process start
// included on vips's side). Also the highest memory of jobs on animated bombs. Reports only.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "image_fixtures.hpp"
#include "images/process_image.hpp"

namespace {

namespace fx = bm::fixtures;
namespace fs = std::filesystem;

const std::string& jpeg_input() {
    static const std::string bytes = fx::jpeg(fx::pattern(2048, 2048), 0, 90);
    return bytes;
}
const std::string& gif_input() {
    static const std::string bytes = fx::gif_animation(480, 480, 100, 4);
    return bytes;
}

bool have_vips() { return std::system("command -v vips >/dev/null 2>&1") == 0; }

// Mean seconds of `runs` vips thumbnail calls on the input, or 0 when vips is missing or fails.
double vips_seconds(const std::string& input, const std::string& suffix, const std::string& args, int runs) {
    if (!have_vips()) return 0;
    const fs::path dir = fs::temp_directory_path() / "bm_image_bench";
    fs::create_directories(dir);
    const fs::path in = dir / ("in" + suffix);
    std::ofstream(in, std::ios::binary) << input;
    const std::string command =
        "vips thumbnail '" + in.string() + args + " >/dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i)
        if (std::system(command.c_str()) != 0) return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

void run_job(benchmark::State& state, const std::string& input, const char* kind, const char* type,
             const std::string& suffix, const std::string& vips_args) {
    std::size_t out = 0;
    const auto start = std::chrono::steady_clock::now();
    std::int64_t n = 0;
    for (auto _ : state) {
        bm::Result<std::string> r = bm::process_image(input, kind, type);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            return;
        }
        out = r->size();
        ++n;
    }
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / std::max<std::int64_t>(1, n);
    state.counters["out_bytes"] = static_cast<double>(out);
    const double vips = vips_seconds(input, suffix, vips_args, 3);
    if (vips > 0) {
        state.counters["vips_ms"] = vips * 1000;
        state.counters["vips_ratio"] = ours / vips;
    }
}

void BM_JpegToIcon(benchmark::State& s) {
    run_job(s, jpeg_input(), "icon", "image/jpeg", ".jpg", "' /tmp/bm_image_bench/icon.webp 256 --height 256 --crop centre");
}
void BM_JpegToBanner(benchmark::State& s) {
    run_job(s, jpeg_input(), "banner", "image/jpeg", ".jpg", "' /tmp/bm_image_bench/banner.webp 1280 --height 320 --crop centre");
}
void BM_JpegToEmoji(benchmark::State& s) {
    run_job(s, jpeg_input(), "emoji", "", ".jpg", "' /tmp/bm_image_bench/emoji.webp 128 --height 128");
}
void BM_GifToGifExpression(benchmark::State& s) {
    run_job(s, gif_input(), "gif", "", ".gif", "[n=-1]' /tmp/bm_image_bench/gif.webp 480 --height 480");
}

// Resident memory in KiB from /proc/self/status: now (VmRSS) or the highest since the last reset (VmHWM).
long resident_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
    return 0;
}

// Uploads whose few bytes claim huge canvases: the job's highest resident memory above where it started
// (peak_MB), and whether it was accepted. The kernel's high-water mark is reset before each run where the
// system allows it (otherwise peak_MB is the process's highest so far).
const std::vector<std::pair<std::string, std::string>>& animated_bombs() {
    static const std::vector<std::pair<std::string, std::string>> bombs = [] {
        std::vector<fx::PlacedWebpFrame> tiny;
        for (int i = 0; i < 200; ++i)
            tiny.push_back({fx::webp_flat(1, 1, static_cast<std::uint8_t>(i), 0, 0), 0, 0, 50});
        const std::string full = fx::webp_flat(4000, 4000, 200, 10, 10);
        const fx::Pixels large = fx::solid(3260, 3260, 20, 200, 20);
        return std::vector<std::pair<std::string, std::string>>{
            {"webp 4000^2 canvas, 200 frames of 1^2", fx::webp_on_canvas(4000, 4000, tiny)},
            {"webp two 4000^2 frames", fx::webp_on_canvas(4000, 4000, {{full, 0, 0, 50}, {full, 0, 0, 50}})},
            {"apng three 3260^2 frames", fx::apng(3260, 3260, {{large}, {large}, {large}})},
        };
    }();
    return bombs;
}

void BM_AnimatedBombPeak(benchmark::State& state) {
    const auto& [name, bytes] = animated_bombs()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(name);
    bool accepted = false;
    long peak = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = resident_kib("VmRSS");
        accepted = bm::process_image(bytes, "emoji", "").ok();
        peak = std::max(peak, resident_kib("VmHWM") - before);
    }
    state.counters["peak_MB"] = static_cast<double>(peak) / 1024;
    state.counters["accepted"] = accepted ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_AnimatedBombPeak)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_JpegToIcon)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_JpegToBanner)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_JpegToEmoji)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GifToGifExpression)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
