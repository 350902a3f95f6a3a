// process_image end to end on generated uploads: each format and kind, orientation, every refusal at its boundary.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include <zlib.h>

#include "image_fixtures.hpp"
#include "images/internal/pixels.hpp"
#include "images/process_image.hpp"

namespace bm {
namespace {

namespace fx = bm::fixtures;

// Collapses a result to the one string the tables compare against: "ok" on success, otherwise the
// failure's message, so each expected refusal is written as its exact sentence.
std::string outcome(const Result<std::string>& r) { return r.ok() ? "ok" : r.error().message; }

// Runs process_image and records a non-fatal failure naming the kind and message when it refuses;
// otherwise it decodes the returned WebP. On refusal it returns a default DecodedWebp, so callers
// assert on its ok field or frame count before reading pixels.
fx::DecodedWebp accept(const std::string& bytes, std::string_view kind, std::string_view type = "") {
    Result<std::string> r = process_image(bytes, kind, type);
    EXPECT_TRUE(r.ok()) << kind << ": " << outcome(r);
    if (!r.ok()) return {};
    return fx::decode_webp(*r);
}

// One 300 x 100 pattern feeds most rows, so the expected sizes show each kind's rule. Icon is
// always 256 x 256 and banner 1280 x 320, whatever the source aspect. Emoji keeps the aspect at
// 128 wide: 100 * 128 / 300 = 42.7, rounded to 43. Gif takes 40 x 20 to 480 x 240 and 960 x 240 to
// 480 x 120. Small sources are enlarged, not left at their size.
TEST(ProcessImage, EachFormatAndKindGivesItsSize) {
    const fx::Pixels p = fx::pattern(300, 100);
    struct Case {
        std::string name, bytes, kind, type;
        int width, height;
        bool animated;
        std::size_t frames;
    };
    // The type is only looked at for icon and banner: emoji and gif rows pass "anything" or
    // nothing and are still accepted. The frames column counts frames after merging, so two
    // identical GIF frames come out as one still picture.
    const std::vector<Case> cases = {
        {"png icon", fx::png(p), "icon", "image/png", 256, 256, false, 1},
        {"jpeg banner", fx::jpeg(p), "banner", "image/jpeg", 1280, 320, false, 1},
        {"webp icon", fx::webp_lossless(p), "icon", "image/webp", 256, 256, false, 1},
        {"png emoji", fx::png(p), "emoji", "anything", 128, 43, false, 1},
        {"16-bit grey png emoji", fx::png16(fx::pattern(16, 16), true), "emoji", "", 128, 128, false, 1},
        {"16-bit rgba png emoji", fx::png16(fx::pattern(20, 10), false), "emoji", "", 128, 64, false, 1},
        {"jpeg emoji", fx::jpeg(p), "emoji", "", 128, 43, false, 1},
        {"webp emoji", fx::webp_lossless(p), "emoji", "", 128, 43, false, 1},
        // libwebp's animation encoder writes a lone frame as a still image.
        {"one-frame gif", fx::gif(40, 20, {fx::gif_fill(40, 20, 2)}), "gif", "", 480, 240, false, 1},
        {"identical frames only", fx::gif(40, 20, {fx::gif_fill(40, 20, 2), fx::gif_fill(40, 20, 2)}), "gif", "",
         480, 240, false, 1},
        {"gif emoji", fx::gif_animation(64, 32, 3), "emoji", "", 128, 64, true, 3},
        {"gif expression", fx::gif_animation(960, 240, 2), "gif", "", 480, 120, true, 2},
        {"apng emoji", fx::apng(10, 10, {{fx::solid(10, 10, 255, 0, 0)}, {fx::solid(5, 5, 0, 0, 255), 5, 5}}),
         "emoji", "", 128, 128, true, 2},
        {"animated webp emoji",
         fx::webp_animation({{fx::solid(8, 4, 255, 0, 0), 40}, {fx::solid(8, 4, 0, 255, 0), 60}}), "emoji", "",
         128, 64, true, 2},
    };
    // SCOPED_TRACE adds the row name to every failure inside the loop. ASSERT_TRUE returns from
    // the whole test at the first row that did not decode, because its size fields would be
    // meaningless.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fx::DecodedWebp d = accept(c.bytes, c.kind, c.type);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.animated, c.animated);
        EXPECT_EQ(d.frames.size(), c.frames);
    }
}

// The pattern is already the icon size, so the output can equal the input byte for byte only if
// nothing lossy happens anywhere on the way.
TEST(ProcessImage, StillOutputIsLossless) {
    const fx::Pixels p = fx::pattern(256, 256);
    const fx::DecodedWebp d = accept(fx::png(p), "icon", "image/png");
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0].rgba, p.rgba);
}

// Quadrants red, blue / green, white; the expected quadrant colours after each EXIF orientation.
TEST(ProcessImage, JpegExifOrientationIsApplied) {
    // Builds the 64 x 32 source row by row as RGBA. The quadrant index is 0 top-left, 1 top-right,
    // 2 bottom-left and 3 bottom-right, the same order as the colour table and as the letters in
    // expected.
    fx::Pixels p{64, 32, {}};
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) {
            const bool right = x >= 32, bottom = y >= 16;
            const std::uint8_t c[4][3] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {255, 255, 255}};
            const auto& q = c[(bottom ? 2 : 0) + (right ? 1 : 0)];
            p.rgba.insert(p.rgba.end(), {q[0], q[1], q[2], 255});
        }
    // Index 0 is a filler so that expected[o] is looked up directly by orientation 1 to 8.
    // Orientation 1 leaves RBGW as drawn, and 3, a half turn, gives WGBR.
    const char* expected[9] = {"", "RBGW", "BRWG", "WGBR", "GWRB", "RGBW", "GRWB", "WBGR", "BWRG"};
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        const fx::DecodedWebp d = accept(fx::jpeg(p, o), "emoji");
        ASSERT_EQ(d.frames.size(), 1u);
        // Orientations 5 to 8 swap the axes, so the 64 x 32 source stands as 32 x 64 and the emoji
        // size becomes 64 x 128 instead of 128 x 64.
        const bool swapped = o >= 5;
        EXPECT_EQ(d.width, swapped ? 64 : 128);
        EXPECT_EQ(d.height, swapped ? 128 : 64);
        std::string got;
        // Samples the centre of each quadrant in reading order and names its colour by thresholds
        // at 128, so small JPEG colour errors do not change the letter. White is tested first
        // because it is high in both red and green.
        for (auto [fx_, fy] : {std::pair{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}) {
            const int x = static_cast<int>(d.width * fx_), y = static_cast<int>(d.height * fy);
            const std::uint8_t* q = &d.frames[0].rgba[(std::size_t(y) * d.width + x) * 4];
            got += q[0] > 128 && q[1] > 128 ? 'W' : q[0] > 128 ? 'R' : q[1] > 128 ? 'G' : 'B';
        }
        EXPECT_EQ(got, expected[o]);
    }
}

// With a 40 x 20 pattern, orientations that swap the axes (6 and 8) give 64 x 128, while the half
// turn (3) stays at 128 x 64. The size alone therefore shows the orientation was read from both
// the PNG and the WebP container.
TEST(ProcessImage, PngAndWebpCarryTheirOrientationToo) {
    const fx::Pixels p = fx::pattern(40, 20);
    struct Case {
        std::string name, bytes;
        int width, height;
    };
    const std::vector<Case> cases = {
        {"png eXIf 6", fx::png_with_exif(p, 6), 64, 128},
        {"png eXIf 3", fx::png_with_exif(p, 3), 128, 64},
        {"webp EXIF 8", fx::webp_with_exif(p, 8), 64, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fx::DecodedWebp d = accept(c.bytes, "emoji");
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
    }
}

TEST(ProcessImage, RotatedJpegIconIsCutAfterTurning) {
    // 400 x 300 with orientation 6 stands as 300 x 400: filled to 256 x 341, cut at y = 42.
    const fx::DecodedWebp d = accept(fx::jpeg(fx::pattern(400, 300), 6), "icon", "image/jpeg");
    EXPECT_EQ(d.width, 256);
    EXPECT_EQ(d.height, 256);
}

// Totals are summed rather than compared frame by frame, because merging identical frames changes
// the frame count but must keep the playing time.
TEST(ProcessImage, AnimationDelaysBecomeDurations) {
    struct Case {
        std::string name, bytes;
        int total_ms;
    };
    // Five 8 x 8 frames with zero delay whose colours cycle 0, 1, 2, 3, 0. No two neighbours are
    // identical, so none are merged and all five count.
    std::vector<fx::GifFrame> zero;
    for (int i = 0; i < 5; ++i) zero.push_back(fx::gif_fill(8, 8, static_cast<std::uint8_t>(i % 4), 0));
    // Delays of 10, 20 and 30 centiseconds. The first two frames share colour 1 and are merged,
    // yet the total stays (10 + 20 + 30) * 10 = 600 ms.
    std::vector<fx::GifFrame> same;
    for (int cs : {10, 20, 30}) same.push_back(fx::gif_fill(8, 8, cs == 30 ? 2 : 1, cs));
    // Four GIF frames of 7 centiseconds give 4 * 70 = 280 ms, and five zero delays at 1 ms each
    // give 5. The first APNG frame's 1/3 s becomes 333 ms. The second has numerator 2 over
    // denominator 0, which APNG reads as hundredths, so it adds 20 ms.
    const std::vector<Case> cases = {
        {"zero delays count 1 ms each", fx::gif(8, 8, zero), 5},
        {"identical consecutive frames keep their summed time", fx::gif(8, 8, same), 600},
        {"gif centiseconds", fx::gif_animation(16, 16, 4, 7), 280},
        {"apng ratio", fx::apng(4, 4, {{fx::solid(4, 4, 1, 2, 3), 0, 0, 1, 3}, {fx::solid(4, 4, 3, 2, 1), 0, 0, 2, 0}}),
         333 + 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fx::DecodedWebp d = accept(c.bytes, "emoji");
        ASSERT_TRUE(d.animated);
        int total = 0;
        for (int ms : d.durations) total += ms;
        EXPECT_EQ(total, c.total_ms);
    }
}

// Pads a complete 8 x 8 PNG with zero bytes up to an exact upload size while it still decodes. At
// the boundary the size check alone decides the outcome.
std::string padded_png(std::size_t size) {
    std::string bytes = fx::png(fx::pattern(8, 8));
    bytes.resize(size, '\0');
    return bytes;
}

std::string truncated_chunk_png() {
    // A text chunk after the end chunk that claims 1000 bytes where 4 are left.
    return fx::png(fx::pattern(8, 8)) + std::string("\0\0\x03\xe8tEXtabcd", 12);
}

// Random bytes from a fixed seed of 7 give a PNG that compresses badly, yet is identical on every
// run. At 1280 x 320 it is already banner size, so no scaling smooths it before the output size
// check.
std::string noise_png(int w, int h) {
    fx::Pixels p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    std::mt19937 rng(7);
    for (auto& b : p.rgba) b = static_cast<std::uint8_t>(rng());
    return fx::png(p);
}

// Builds a GIF of count frames on a w x h screen.
std::string gif_frames(int w, int h, int count) {
    // Frames drawing one pixel each: cheap to decode however large the screen.
    std::vector<fx::GifFrame> frames;
    for (int i = 0; i < count; ++i) frames.push_back(fx::GifFrame{0, 0, 1, 1, {static_cast<std::uint8_t>(i % 4)}, 1});
    return fx::gif(w, h, frames);
}

// Each frame lasts 16,777,215 ms, the largest value a 24-bit WebP frame duration holds. 128 frames
// total 2,147,483,520 ms, just under 2^31 - 1 = 2,147,483,647, while 129 frames reach
// 2,164,260,735 and pass it.
std::string long_webp(int frames) {
    std::vector<fx::WebpFrame> f;
    for (int i = 0; i < frames; ++i) f.push_back({fx::solid(1, 1, static_cast<std::uint8_t>(i), 0, 0), 16777215});
    return fx::webp_animation(f);
}

TEST(ProcessImage, RefusalsAtTheirBoundaries) {
    const std::string png = fx::png(fx::pattern(8, 8));
    const std::string apng = fx::apng(4, 4, {{fx::solid(4, 4, 1, 1, 1)}, {fx::solid(4, 4, 2, 2, 2)}});
    const std::string anim_webp = fx::webp_animation({{fx::solid(4, 4, 1, 1, 1), 10}, {fx::solid(4, 4, 2, 2, 2), 10}});
    struct Case {
        std::string name, bytes, kind, type, expected;
    };
    // Rows expecting this sentence get past the dimension checks and are refused by the decoder
    // itself. For example, a 10000 x 100 emoji is only 1,000,000 pixels, well under the area
    // limit, yet the decoder still rejects it.
    const std::string limit(images::kDecoderLimit);
    // Rows straddle each limit by one unit. 5,242,880 bytes passes and one more fails. An icon of
    // 4000 x 4001 is 16,004,000 pixels and an emoji of 4000 x 8001 is 32,004,000. 200 frames of
    // 400 x 400 total 32,000,000 pixels and pass, while 400 x 401 gives 32,080,000. For icon and
    // banner the type must match the detected format exactly, with no parameters or capitals; for
    // emoji the type is ignored.
    const std::vector<Case> cases = {
        {"empty", "", "emoji", "", "Choose a file up to 5 MB"},
        {"one byte over 5 MiB", padded_png(5242881), "emoji", "", "Choose a file up to 5 MB"},
        {"exactly 5 MiB", padded_png(5242880), "emoji", "", "ok"},
        {"unknown bytes", "hello world", "emoji", "", "Unrecognised image format"},
        {"bmp", "BM" + std::string(60, '\0'), "emoji", "", "Unsupported image format"},
        {"tiff as icon", std::string("II*\0", 4) + std::string(60, '\0'), "icon", "image/tiff",
         "Unsupported image format"},
        {"type with parameter", png, "icon", "image/png; charset=binary", "Choose a still PNG, JPEG or WebP"},
        {"type in capitals", png, "icon", "IMAGE/PNG", "Choose a still PNG, JPEG or WebP"},
        {"type missing", png, "banner", "", "Choose a still PNG, JPEG or WebP"},
        {"type of another format", png, "icon", "image/jpeg", "Choose a still PNG, JPEG or WebP"},
        {"gif banner", fx::gif_animation(8, 8, 1), "banner", "image/gif", "Choose a still PNG, JPEG or WebP"},
        {"same png as emoji, any type", png, "emoji", "IMAGE/PNG", "ok"},
        {"animated png icon", apng, "icon", "image/png", "Animated or invalid PNG"},
        {"chunk past the end", truncated_chunk_png(), "icon", "image/png", "Animated or invalid PNG"},
        {"png as gif", png, "gif", "", "Choose a GIF"},
        {"animated webp icon", anim_webp, "icon", "image/webp", "Choose a still image"},
        {"zero-width gif", fx::gif(0, 4, {}), "emoji", "", "Image dimensions exceed limit"},
        {"banner 8193 wide", fx::png_header_only(8193, 1), "banner", "image/png", "Image dimensions exceed limit"},
        {"icon over 16,000,000", fx::png_header_only(4000, 4001), "icon", "image/png",
         "Image dimensions exceed limit"},
        {"emoji over 32,000,000", fx::png_header_only(4000, 8001), "emoji", "", "Image dimensions exceed limit"},
        {"emoji 10000 wide fails in the decoder", fx::png_header_only(10000, 100), "emoji", "", limit},
        {"gif screen over 8192", gif_frames(8193, 2, 1), "gif", "", limit},
        {"201 frames", gif_frames(2, 2, 201), "gif", "", "Animation exceeds frame/pixel limit"},
        {"200 frames of 400 x 400", gif_frames(400, 400, 200), "gif", "", "ok"},
        {"200 frames of 400 x 401", gif_frames(400, 401, 200), "gif", "", "Animation exceeds frame/pixel limit"},
        {"128 longest frames", long_webp(128), "emoji", "", "ok"},
        {"duration past 2^31 - 1", long_webp(129), "emoji", "", "Animation duration exceeded"},
        {"noisy banner", noise_png(1280, 320), "banner", "image/png", "Image output too large"},
    };
    // Only the text is compared, so each row checks both that the upload was refused and which
    // sentence the user sees.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(process_image(c.bytes, c.kind, c.type)), c.expected);
    }
}

TEST(ProcessImage, BannerJustUnderTheAreaLimitPassesTheDimensionChecks) {
    // 8192 x 1953 is 15,998,976 pixels: past the checks, it fails only because it holds no pixels.
    const std::string r = outcome(process_image(fx::png_header_only(8192, 1953), "banner", "image/png"));
    // Any other failure is allowed here; only the dimension sentence and success are ruled out.
    EXPECT_NE(r, "Image dimensions exceed limit");
    EXPECT_NE(r, "ok");
}

TEST(ProcessImage, DecompressionBombsAreRefusedFromTheirHeaders) {
    // Each would need gigabytes if decoded; the refusal must come from the header, at once.
    const std::string limit(images::kDecoderLimit);
    struct Case {
        std::string name, bytes, kind, expected;
    };
    std::string big_webp = fx::webp_lossless(fx::solid(1, 1, 0, 0, 0));
    // 65535 is the largest side a 16-bit GIF field can state. 8000 x 3999 is 31,992,000 pixels,
    // under the 32,000,000 emoji area limit, so only the decoder's own budget can refuse it.
    const std::vector<Case> cases = {
        {"png 60000 square", fx::png_header_only(60000, 60000), "emoji", "Image dimensions exceed limit"},
        {"gif 65535 square", gif_frames(65535, 65535, 1), "emoji", "Image dimensions exceed limit"},
        {"gif frame larger than the decoder allows", fx::gif(2, 2, {fx::GifFrame{0, 0, 9000, 1, std::vector<std::uint8_t>(9000, 1)}}),
         "emoji", limit},
        {"gif canvas over the allocation budget", gif_frames(8000, 3999, 1), "emoji", limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Timing each call with a steady clock makes a refusal that arrives only after long work
        // fail the test, even when its message matches.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(process_image(c.bytes, c.kind, "")), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

// A GIF whose frames claim `w` x `h` on a 1 x 1 screen, each with nothing but a clear and an end code: whatever
// refuses it before decoding answers with the decoder limit, a decoder that reads on fails on the data instead.
std::string gif_claiming_frames(int w, int h, int count) {
    std::string out("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19);
    for (int i = 0; i < count; ++i) {
        out += '\x2c';
        // Writes left, top, width and height as two bytes each, low byte first, so any value up to
        // 65535 fits.
        for (int v : {0, 0, w, h}) out += {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
        out += std::string("\x00\x02\x01\x2c\x00", 5);  // no local palette; code size 2; clear, end
    }
    // Closes the stream with the GIF trailer byte.
    return out + '\x3b';
}

// `count` zTXt chunks, each inflating to 64 MiB of zeros, inserted after the header chunk of a small PNG.
std::string png_with_text_bombs(int count) {
    // 64 << 20 is 67,108,864 zero bytes. compressBound sizes the buffer, and compress then reports
    // the much smaller packed length it is cut to.
    const std::string zeros(64 << 20, '\0');
    uLongf packed_size = compressBound(zeros.size());
    std::string packed(packed_size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(zeros.data()),
             zeros.size());
    packed.resize(packed_size);
    // The chunk data is the keyword, its terminating null and a compression method byte of zero,
    // followed by the zlib stream, as a zTXt chunk lays it out.
    const std::string data = std::string("Comment\0\0", 9) + packed;
    std::string chunk;
    // The single-element loop binds the data length, which is then written as 32 bits, most
    // significant byte first.
    for (std::uint32_t v : {static_cast<std::uint32_t>(data.size())})
        for (int shift : {24, 16, 8, 0}) chunk += static_cast<char>(v >> shift);
    chunk += "zTXt" + data;
    // The CRC covers the chunk type and data but not the length, which is why the first four bytes
    // are skipped; the CRC is also written big-endian.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4), static_cast<uInt>(chunk.size() - 4));
    for (int shift : {24, 16, 8, 0}) chunk += static_cast<char>(crc >> shift);
    std::string png = fx::png(fx::pattern(8, 8));
    std::string bombs;
    for (int i = 0; i < count; ++i) bombs += chunk;
    // Offset 33 is the 8-byte signature plus the 25-byte header chunk, so the text chunks sit
    // before the image data. Forty copies would inflate to 2,560 MiB in all, yet the table expects
    // both emoji and icon to succeed within the time bound.
    return png.insert(8 + 25, bombs);
}

// A grey progressive JPEG of `side` x `side` (a multiple of 1024) with `scans` scans, every block flat: a DC scan,
// an AC scan and then refinement scans, each all end-of-band runs of 16384 blocks. A few bytes per scan, yet each
// scan passes over every coefficient of the image.
std::string progressive_jpeg(int side, int scans) {
    // Wraps a payload in a marker segment whose two-byte big-endian length counts itself and the
    // payload but not the marker.
    auto segment = [](unsigned char marker, const std::string& data) {
        const std::size_t n = data.size() + 2;
        return std::string{'\xff', static_cast<char>(marker), static_cast<char>(n >> 8), static_cast<char>(n & 0xff)} +
               data;
    };
    // A Huffman table with a single one-bit code: a count of 1 at length 1, none at lengths 2 to
    // 16, then the one symbol.
    auto one_code = [](char symbol) { return std::string(1, '\x01') + std::string(15, '\0') + symbol; };
    // One 8 x 8 block per 64 pixels. Side 4096 gives 512 * 512 = 262,144 blocks, and side 1024
    // gives 16,384.
    const std::size_t blocks = std::size_t(side / 8) * (side / 8);
    const char s_hi = static_cast<char>(side >> 8), s_lo = static_cast<char>(side & 0xff);
    std::string out("\xff\xd8", 2);
    out += segment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));
    // The frame header gives the same side for height and width, high byte first, and a single
    // component.
    out += segment(0xC2, std::string{'\x08', s_hi, s_lo, s_hi, s_lo, '\x01', '\x01', '\x11', '\x00'});
    out += segment(0xC4, '\x00' + one_code('\x00'));
    out += segment(0xC4, '\x10' + one_code('\xe0'));
    // DC scan: one zero bit per block.
    out += segment(0xDA, std::string("\x01\x01\x00\x00\x00\x00", 6)) + std::string(blocks / 8, '\0');
    // Each run: the one-bit code of symbol 0xE0, then 14 zero bits (16384 blocks).
    const std::string data((blocks / 16384) * 15 / 8 + 1, '\0');
    // For side 4096 the DC scan carries 262,144 / 8 = 32,768 bytes, and each later scan carries
    // (262,144 / 16,384) * 15 / 8 + 1 = 31 bytes. Each of the 200 scans is tiny yet walks all
    // 262,144 blocks. The i == 1 branch gives the first AC scan its own final header byte, and
    // every later scan shares the other one.
    for (int i = 1; i < scans; ++i)
        out += segment(0xDA, std::string{'\x01', '\x01', '\x00', '\x01', '\x3f', i == 1 ? '\x01' : '\x10'}) + data;
    return out + "\xff\xd9";
}

TEST(ProcessImage, ImageBombsAreRefusedOrFinishWithinTheBudget) {
    const std::string limit(images::kDecoderLimit);
    // Three 6000 x 2000 frames of 12,000,000 pixels each, adding up to 36,000,000, all placed on a
    // 1 x 1 screen.
    std::vector<fx::GifFrame> wide(3, fx::GifFrame{0, 0, 6000, 2000, std::vector<std::uint8_t>(6000 * 2000, 1)});
    struct Case {
        std::string name, bytes, kind, type, expected;
    };
    // The 1024 progressive image has 16,384 blocks and 10 scans and is accepted. The 4096 one has
    // 16 times the blocks and 20 times the scans and is refused by the decoder. The last row, 8000
    // x 4000 with orientation 6, is reused after the loop.
    const std::vector<Case> cases = {
        {"huge frames on a 1 x 1 screen", gif_claiming_frames(8192, 8192, 110), "gif", "", limit},
        {"frames adding up past the pixel budget", fx::gif(1, 1, wide), "emoji", "", limit},
        {"compressed text chunks (emoji)", png_with_text_bombs(40), "emoji", "", "ok"},
        {"compressed text chunks (icon)", png_with_text_bombs(40), "icon", "image/png", "ok"},
        {"progressive, 200 scans of 16 megapixels", progressive_jpeg(4096, 200), "emoji", "", limit},
        {"progressive, 10 scans of 1 megapixel", progressive_jpeg(1024, 10), "emoji", "", "ok"},
        {"32 megapixels turned a quarter", fx::jpeg(fx::pattern(8000, 4000), 6, 50), "emoji", "", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(process_image(c.bytes, c.kind, c.type)), c.expected);
        // Far inside the ten seconds an image job is waited for (each took tens of seconds before).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    // Relies on the turned JPEG being the last row. After the quarter turn it stands as 4000 x
    // 8000, so the emoji size is 64 x 128.
    const fx::DecodedWebp turned = accept(cases.back().bytes, "emoji");
    EXPECT_EQ(turned.width, 64);
    EXPECT_EQ(turned.height, 128);
}

std::string jpeg_segment(unsigned marker, const std::string& data) {
    const std::size_t n = data.size() + 2;
    return std::string{'\xff', static_cast<char>(marker), static_cast<char>(n >> 8), static_cast<char>(n & 0xff)} +
           data;
}

// A grey baseline JPEG head for w x h with a scan header and no entropy-coded data after it, ending in an end
// marker or in nothing: a few hundred bytes claiming any size.
std::string jpeg_without_scanlines(int w, int h, bool end_marker) {
    const std::string one_code = std::string(1, '\x01') + std::string(15, '\0') + '\0';
    std::string out("\xff\xd8", 2);
    out += jpeg_segment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));
    out += jpeg_segment(0xC0, std::string{'\x08', static_cast<char>(h >> 8), static_cast<char>(h & 0xff),
                                          static_cast<char>(w >> 8), static_cast<char>(w & 0xff), '\x01', '\x01',
                                          '\x11', '\x00'});
    out += jpeg_segment(0xC4, '\x00' + one_code);
    out += jpeg_segment(0xC4, '\x10' + one_code);
    out += jpeg_segment(0xDA, std::string("\x01\x01\x00\x00\x3f\x00", 6));
    return end_marker ? out + "\xff\xd9" : out;
}

// A good JPEG with stray bytes after its image data, as some cameras write them (the library warns of them).
std::string jpeg_with_stray_bytes() {
    const std::string good = fx::jpeg(fx::pattern(32, 32));
    return good.substr(0, good.size() - 2) + std::string(100, '\x55') + good.substr(good.size() - 2);
}

// A good JPEG cut half way through its image data.
std::string jpeg_cut_in_its_scan() {
    const std::string good = fx::jpeg(fx::pattern(64, 64));
    const std::size_t scan = good.find("\xff\xda");
    return good.substr(0, scan + (good.size() - scan) / 2);
}

// Each frame is a 1 x 1 WebP placed at x = (i % 100) * 2 on the top row. 200 of them on a 4000 x
// 4000 canvas count 200 * 16,000,000 canvas pixels, which the frame/pixel check refuses although
// the file is tiny.
std::string tiny_frames_on_canvas(int side, int count) {
    std::vector<fx::PlacedWebpFrame> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back({fx::webp_flat(1, 1, static_cast<std::uint8_t>(i), 0, 0), (i % 100) * 2, 0, 50});
    return fx::webp_on_canvas(side, side, frames);
}

// Every frame covers the whole canvas from the same flat bitstream. Two frames of 4000 x 4000 make
// 32,000,000 pixels, which the decoder budget refuses; two of 3000 x 3000 make 18,000,000, which
// are scaled to 128 x 128.
std::string full_canvas_frames(int side, int count) {
    const std::string flat = fx::webp_flat(side, side, 200, 10, 10);
    return fx::webp_on_canvas(side, side, std::vector<fx::PlacedWebpFrame>(std::size_t(count), {flat, 0, 0, 50}));
}

// Animations hold one canvas while decoding, never one per frame: each bomb is refused before its canvases pass
// the decoder's budget, or finishes with only the scaled frames kept.
TEST(ProcessImage, AnimatedBombsAreRefusedOrKeepOnlyScaledFrames) {
    const std::string limit(images::kDecoderLimit);
    const std::string frames_limit = "Animation exceeds frame/pixel limit";
    const std::string corrupt_jpeg = "JPEG decoding failed: ";
    // Three frames of 3260 x 3260 are 3 * 10,627,600 = 31,882,800 pixels, and the table expects
    // them to be accepted.
    const fx::Pixels large = fx::solid(3260, 3260, 20, 200, 20);
    struct Case {
        std::string name, bytes, expected;  // a failure's sentence, or its start
        int width = 0, height = 0;           // of the result, when accepted
    };
    const std::vector<Case> cases = {
        {"webp: 4000 x 4000 canvas, 200 frames of 1 x 1", tiny_frames_on_canvas(4000, 200), frames_limit},
        {"webp: two 4000 x 4000 frames from a tiny file", full_canvas_frames(4000, 2), limit},
        {"webp: two 3000 x 3000 frames from a tiny file", full_canvas_frames(3000, 2), "ok", 128, 128},
        {"apng: three frames of 3260 x 3260", fx::apng(3260, 3260, {{large}, {large}, {large}}), "ok", 128, 128},
        {"jpeg: 8192 x 3900 without scanlines", jpeg_without_scanlines(8192, 3900, true), corrupt_jpeg},
        {"jpeg: 8192 x 3900 cut after the scan header", jpeg_without_scanlines(8192, 3900, false), corrupt_jpeg},
        {"jpeg: cut half way through its scan", jpeg_cut_in_its_scan(), corrupt_jpeg},
        {"jpeg: stray bytes before a marker", jpeg_with_stray_bytes(), "ok", 128, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<std::string> r = process_image(c.bytes, "emoji", "");
        const std::string got = outcome(r);
        if (c.expected == "ok") {
            ASSERT_EQ(got, "ok");
            const fx::DecodedWebp d = fx::decode_webp(*r);
            EXPECT_EQ(d.width, c.width);
            EXPECT_EQ(d.height, c.height);
        } else {
            // Failures are matched by prefix because the JPEG sentence ends with ": " followed by
            // the decoder's own detail. The whole text is printed when the prefix differs.
            EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
        }
    }
}

TEST(ProcessImage, AStoppedJobEndsAtItsNextRowOrFrame) {
    const fx::Pixels p = fx::pattern(64, 48);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"emoji", fx::png(p)},
        {"banner", fx::jpeg(p)},
        {"emoji", fx::webp_lossless(p)},
        {"gif", fx::gif_animation(64, 48, 3)},
        {"emoji", fx::webp_animation({{p, 100}, {p, 100}})},
        {"emoji", fx::apng(64, 48, {{p}, {p}})},
    };
    // The flag is set before each call, so every path (still PNG, JPEG and WebP, GIF, animated
    // WebP and APNG) must see it and return kJobStopped. Banner gets its JPEG type, or the type
    // check would refuse first.
    const std::atomic<bool> stop{true};
    for (const auto& [kind, bytes] : cases)
        EXPECT_EQ(outcome(process_image(bytes, kind, kind == "banner" ? "image/jpeg" : "", &stop)),
                  images::kJobStopped)
            << kind;
    // A flag that stays false must leave the result unchanged.
    const std::atomic<bool> go{false};
    EXPECT_EQ(outcome(process_image(fx::png(p), "emoji", "", &go)), "ok");
}

TEST(ProcessImage, MalformedInputFailsWithTheDecodersError) {
    std::string jpeg = fx::jpeg(fx::pattern(16, 16));
    std::string gif = fx::gif_animation(8, 8, 2);
    std::string webp = fx::webp_lossless(fx::pattern(8, 8));
    // Each input is a valid file cut short: three bytes of JPEG, eight of GIF, fourteen of WebP, a
    // bare PNG signature and half a GIF animation. Only a refusal is required, not its wording,
    // and the byte count is printed to tell the rows apart.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"emoji", jpeg.substr(0, 3)},
        {"emoji", gif.substr(0, 8)},
        {"emoji", webp.substr(0, 14)},
        {"emoji", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"gif", gif.substr(0, gif.size() / 2)},
    };
    for (const auto& [kind, bytes] : cases) {
        const Result<std::string> r = process_image(bytes, kind, "");
        EXPECT_FALSE(r.ok()) << bytes.size();
    }
}

}  // namespace
}  // namespace bm
