#pragma once
// Test images made on the spot with the image libraries' own encoders, plus hand-built files for the cases no
// encoder writes (animated PNG, absurd headers). Used by the tests, the fuzz seed corpus and the benchmark.
#include <cstdint>
#include <string>
#include <vector>

namespace bm::fixtures {

struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// A deterministic colourful pattern (gradients plus a checker), opaque.
Pixels pattern(int width, int height, std::uint32_t seed = 1);
Pixels solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255);

std::string png(const Pixels& image);
// A PNG of 16 bits per sample (grey when `grey`), to exercise the reduction to 8 bits.
std::string png16(const Pixels& image, bool grey);
// A PNG that only has its header chunk (and an empty image data chunk): claims any size.
std::string png_header_only(std::uint32_t width, std::uint32_t height);

struct ApngFrame {
    Pixels image;  // the frame's own rectangle
    std::uint32_t x = 0, y = 0;
    std::uint16_t delay_num = 1, delay_den = 10;
    std::uint8_t dispose = 0, blend = 0;
};
// An animated PNG on a canvas; with `default_is_first`, the first frame is also the default image.
std::string apng(int canvas_w, int canvas_h, const std::vector<ApngFrame>& frames, bool default_is_first = true);

std::string jpeg(const Pixels& image, int exif_orientation = 0, int quality = 95);
// A big-endian TIFF block holding only the EXIF Orientation tag.
std::string exif_tiff(int orientation);
// A PNG with an eXIf chunk, and a lossless WebP with an EXIF chunk, carrying the orientation.
std::string png_with_exif(const Pixels& image, int orientation);
std::string webp_with_exif(const Pixels& image, int orientation);

struct GifFrame {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<std::uint8_t> indices;  // width * height palette indices
    int delay_cs = 10;
    int disposal = 0;  // 0 unspecified, 1 keep, 2 background, 3 previous
    int transparent = -1;
    bool interlace = false;
};
// A GIF with a 4-colour global palette: 0 red, 1 green, 2 blue, 3 white.
std::string gif(int screen_w, int screen_h, const std::vector<GifFrame>& frames);
// `count` frames of a w x h screen, each a small changing rectangle, with the given delay.
std::string gif_animation(int w, int h, int count, int delay_cs = 4);
// A full-screen frame filled with one palette index.
GifFrame gif_fill(int w, int h, std::uint8_t index, int delay_cs = 10);

std::string webp_lossless(const Pixels& image);
struct WebpFrame {
    Pixels image;
    int duration_ms = 100;
};
// An animated WebP put together with the muxer, so durations are exactly as given (up to 2^24 - 1 ms each).
std::string webp_animation(const std::vector<WebpFrame>& frames);

// A lossless WebP of one opaque colour, a few dozen bytes whatever its size: every prefix code holds a single
// symbol, so the pixels take no bits at all.
std::string webp_flat(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);
struct PlacedWebpFrame {
    std::string webp;  // a still WebP file
    int x = 0, y = 0;  // even
    int duration_ms = 100;
};
// An animated WebP on a canvas of the given size, each frame at its own place.
std::string webp_on_canvas(int canvas_w, int canvas_h, const std::vector<PlacedWebpFrame>& frames);

// Decodes a WebP result: canvas size, frame count, per-frame durations and the first frame's pixels.
struct DecodedWebp {
    bool ok = false;
    int width = 0, height = 0;
    bool animated = false;
    std::vector<int> durations;
    std::vector<Pixels> frames;
};
DecodedWebp decode_webp(const std::string& bytes);

}  // namespace bm::fixtures
