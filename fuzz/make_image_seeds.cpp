// Writes the seed corpus of process_image_fuzz: one small file per format and shape, each prefixed with the
// selector byte the target reads (decoders only or the whole pipeline, kind, declared type).
#include <cstdio>
#include <fstream>
#include <string>

#include "image_fixtures.hpp"

namespace fx = bm::fixtures;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_image_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    int n = 0;
    // Each file twice: through the decoders only, and through the whole pipeline (selector bit 3).
    auto seed = [&](unsigned char selector, const std::string& bytes) {
        for (unsigned char whole : {0, 8}) {
            std::ofstream(dir + "/seed-" + std::to_string(n++), std::ios::binary)
                << static_cast<char>(selector | whole) << bytes;
        }
    };
    const fx::Pixels p = fx::pattern(24, 16);
    seed(4 | 0, fx::png(p));                                  // icon, declared type matches
    seed(4 | 1, fx::jpeg(p, 6));                              // banner, rotated
    seed(4 | 0, fx::webp_lossless(p));
    seed(2, fx::png16(p, true));                              // emoji
    seed(2, fx::apng(8, 8, {{fx::solid(8, 8, 255, 0, 0)}, {fx::solid(4, 4, 0, 0, 255, 128), 2, 2, 1, 10, 2, 1}}));
    seed(3, fx::gif_animation(16, 12, 3));                    // gif
    seed(3, fx::gif(8, 8, {fx::gif_fill(8, 8, 1), fx::GifFrame{2, 2, 4, 4, std::vector<std::uint8_t>(16, 3), 5, 3, 2, true}}));
    seed(2, fx::webp_animation({{fx::solid(6, 6, 1, 2, 3), 40}, {fx::solid(6, 6, 3, 2, 1), 60}}));
    seed(2, fx::jpeg(p, 8));
    std::printf("%d seeds in %s\n", n, dir.c_str());
    return 0;
}
