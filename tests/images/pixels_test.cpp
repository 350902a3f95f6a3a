// Scaling sizes, cut offsets, the scalers' arithmetic and the frame compositing of each animated format.
#include <gtest/gtest.h>

#include "image_fixtures.hpp"
#include "images/internal/pixels.hpp"

namespace bm::images {
namespace {

namespace fx = bm::fixtures;

// One-row image where each value becomes an opaque grey pixel, so red equals the value.
Rgba grey_row(std::vector<std::uint8_t> values) {
    Rgba r{static_cast<int>(values.size()), 1, {}};
    for (auto v : values) r.pixels.insert(r.pixels.end(), {v, v, v, 255});
    return r;
}
// The red channel of each pixel in reading order; for grey rows that is the grey value.
std::vector<int> reds(const Rgba& r) {
    std::vector<int> out;
    for (std::size_t i = 0; i < r.pixels.size(); i += 4) out.push_back(r.pixels[i]);
    return out;
}

// fit_size scales to fit the box keeping the aspect ratio, enlarging small images too, and rounds:
// 300x100 into 128 gives 128 by 42.67, so 43; 3x2 gives 85.33, so 85; 1x1000 keeps at least one
// pixel wide.
TEST(Scaling, FitSizes) {
    struct Case {
        int w, h, box;
        Size expected;
    };
    const Case cases[] = {
        {16, 16, 128, {128, 128}},   {300, 100, 128, {128, 43}}, {100, 300, 128, {43, 128}},
        {1, 1000, 128, {1, 128}},    {2048, 2048, 480, {480, 480}}, {640, 480, 480, {480, 360}},
        {3, 2, 128, {128, 85}},      {128, 128, 128, {128, 128}},
    };
    for (const Case& c : cases) EXPECT_EQ(fit_size(c.w, c.h, c.box, c.box), c.expected) << c.w << "x" << c.h;
}

// fill_plan scales to cover the box, then cuts the middle: 2000x2000 into 1280x320 scales to
// 1280x1280 and cuts at y = (1280 - 320) / 2 = 480; 3000x4000 into 256 gives 256x341 and y = (341
// - 256) / 2 = 42, rounded down.
TEST(Scaling, FillPlansAndCutOffsets) {
    struct Case {
        int w, h, bw, bh;
        Size scaled;
        int x, y;
    };
    const Case cases[] = {
        {2000, 2000, 1280, 320, {1280, 1280}, 0, 480},
        {100, 50, 256, 256, {512, 256}, 128, 0},
        {3000, 4000, 256, 256, {256, 341}, 0, 42},
        {256, 256, 256, 256, {256, 256}, 0, 0},
        {1280, 320, 1280, 320, {1280, 320}, 0, 0},
    };
    for (const Case& c : cases) {
        const FillPlan p = fill_plan(c.w, c.h, c.bw, c.bh);
        EXPECT_EQ(p.scaled, c.scaled) << c.w << "x" << c.h;
        EXPECT_EQ(p.x, c.x) << c.w << "x" << c.h;
        EXPECT_EQ(p.y, c.y) << c.w << "x" << c.h;
        // The all-white source only checks that scale_fill returns exactly the box size.
        const Rgba out = scale_fill(Rgba{c.w, c.h, std::vector<std::uint8_t>(std::size_t(c.w) * c.h * 4, 255)}, c.bw, c.bh);
        EXPECT_EQ(out.width, c.bw);
        EXPECT_EQ(out.height, c.bh);
    }
}

TEST(Scaling, FitAveragesAreasAndBlendsWhenEnlarging) {
    // Halving averages pairs: (0 + 100) / 2 = 50 and (200 + 255) / 2 = 227.5, rounded to 228.
    EXPECT_EQ(reds(scale_fit(grey_row({0, 100, 200, 255}), 2, 1)), (std::vector<int>{50, 228}));
    EXPECT_EQ(reds(scale_fit(grey_row({0, 30, 60}), 1, 1)), (std::vector<int>{30}));
    // Enlarging blends neighbours, giving 25 and 75 between 0 and 100, with edge pixels kept at
    // their own value, and the one row repeated for the doubled height.
    EXPECT_EQ(reds(scale_fit(grey_row({0, 100}), 4, 2)), (std::vector<int>{0, 25, 75, 100, 0, 25, 75, 100}));
}

TEST(Scaling, TransparentPixelsLendNoColour) {
    // Left pixel invisible red, right pixel opaque blue: the average is half-transparent pure blue.
    Rgba two{2, 1, {255, 0, 0, 0, 0, 0, 255, 255}};
    const Rgba fit = scale_fit(two, 1, 1);
    // Alpha averages to 127.5, rounded to 128, while colour is weighted by alpha, so the invisible
    // red adds nothing.
    EXPECT_EQ(fit.pixels, (std::vector<std::uint8_t>{0, 0, 255, 128}));
}

TEST(Scaling, FillKeepsAUniformImageUniform) {
    // A uniform source must stay exactly uniform, so fill adds no edge darkening or rounding
    // drift.
    const fx::Pixels p = fx::solid(100, 50, 10, 200, 30);
    const Rgba out = scale_fill(Rgba{p.width, p.height, p.rgba}, 256, 256);
    for (std::size_t i = 0; i < out.pixels.size(); i += 4)
        ASSERT_EQ((std::vector<int>{out.pixels[i], out.pixels[i + 1], out.pixels[i + 2], out.pixels[i + 3]}),
                  (std::vector<int>{10, 200, 30, 255}));
}

TEST(Orientation, EightValuesOnAThreeByTwoImage) {
    // Pixel values 1..6 in reading order; expected reading order of the result.
    Rgba src{3, 2, {}};
    // Red holds 1 to 6 so reds() reads back where each source pixel landed.
    for (std::uint8_t v = 1; v <= 6; ++v) src.pixels.insert(src.pixels.end(), {v, 0, 0, 255});
    struct Case {
        int orientation;
        Size size;
        std::vector<int> order;
    };
    // Orientations 5 to 8 swap width and height; 0 and 9 are outside the EXIF range and act as 1.
    const Case cases[] = {
        {1, {3, 2}, {1, 2, 3, 4, 5, 6}}, {2, {3, 2}, {3, 2, 1, 6, 5, 4}}, {3, {3, 2}, {6, 5, 4, 3, 2, 1}},
        {4, {3, 2}, {4, 5, 6, 1, 2, 3}}, {5, {2, 3}, {1, 4, 2, 5, 3, 6}}, {6, {2, 3}, {4, 1, 5, 2, 6, 3}},
        {7, {2, 3}, {6, 3, 5, 2, 4, 1}}, {8, {2, 3}, {3, 6, 2, 5, 1, 4}}, {0, {3, 2}, {1, 2, 3, 4, 5, 6}},
        {9, {3, 2}, {1, 2, 3, 4, 5, 6}},
    };
    // The scalers turn the image while they read it: at the turned image's own size both give it back exactly.
    for (const Case& c : cases) {
        for (const bool fill : {false, true}) {
            const Rgba out = fill ? scale_fill(src, c.size.width, c.size.height, c.orientation)
                                  : scale_fit(src, c.size.width, c.size.height, c.orientation);
            EXPECT_EQ((Size{out.width, out.height}), c.size) << c.orientation;
            EXPECT_EQ(reds(out), c.order) << c.orientation << (fill ? " fill" : " fit");
        }
    }
}

struct Collected {
    Status status;
    std::vector<Frame> frames;
};
Collected collect(Format f, const std::string& bytes) {
    Collected c{success(), {}};
    // Each frame's image is copied into an owned Frame; returning success lets collection
    // continue.
    Result<std::size_t> n = collect_frames(f, bytes, [&](const FrameView& fr) {
        c.frames.push_back(Frame{copy_of(fr.image), fr.delay_num, fr.delay_den});
        return success();
    });
    // On error the frames collected so far stay in the result along with the status.
    if (!n) c.status = n.error();
    return c;
}
std::vector<int> px(const Frame& f, int x, int y) {
    // Four bytes per pixel in row-major order: the pixel at (x, y) starts at (y * width + x) * 4.
    const std::uint8_t* p = &f.image.pixels[(std::size_t(y) * f.image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}
const std::vector<int> kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255},
    kWhite{255, 255, 255, 255}, kClear{0, 0, 0, 0};

TEST(GifFrames, DisposalTransparencyOffsetsAndDelays) {
    fx::GifFrame base = fx::gif_fill(4, 4, 0, 10);  // red, kept
    base.disposal = 1;
    // Fields in order: left, top, width, height, indices, delay in hundredths, disposal; index 2
    // is blue.
    fx::GifFrame blue{2, 2, 2, 2, std::vector<std::uint8_t>(4, 2), 20, 2};  // cleared to transparent afterwards
    fx::GifFrame green{0, 0, 1, 1, {1}, 0, 3};  // restored to the previous canvas afterwards
    // Transparent index 3 and all indices 3, so every pixel is skipped.
    fx::GifFrame holes{0, 0, 4, 1, {3, 3, 3, 3}, 5, 1, 3};  // all transparent: nothing drawn
    // A 2x2 frame at (3, 3) on a 4x4 screen: only its top-left pixel is on screen.
    fx::GifFrame clipped{3, 3, 2, 2, {3, 3, 3, 3}, 5, 1};    // runs past the screen: clipped
    clipped.interlace = true;
    const Collected c = collect(Format::gif, fx::gif(4, 4, {base, blue, green, holes, clipped}));
    ASSERT_TRUE(c.status.ok()) << c.status.error().message;
    ASSERT_EQ(c.frames.size(), 5u);
    EXPECT_EQ(px(c.frames[0], 3, 3), kRed);
    EXPECT_EQ(px(c.frames[1], 3, 3), kBlue);
    EXPECT_EQ(px(c.frames[1], 1, 1), kRed);
    EXPECT_EQ(px(c.frames[2], 0, 0), kGreen);
    EXPECT_EQ(px(c.frames[2], 3, 3), kClear);  // the blue square was disposed to the background
    EXPECT_EQ(px(c.frames[3], 0, 0), kRed);    // green restored away; the transparent row drew nothing
    EXPECT_EQ(px(c.frames[4], 3, 3), kWhite);
    EXPECT_EQ(px(c.frames[4], 2, 2), kClear);
    std::vector<std::uint32_t> delays;
    for (const Frame& f : c.frames) delays.push_back(f.delay_num / f.delay_den);
    // delay_num / delay_den gives milliseconds: 10 hundredths become 100 and 5 become 50.
    EXPECT_EQ(delays, (std::vector<std::uint32_t>{100, 200, 0, 50, 50}));
}

TEST(GifFrames, InterlacedRowsLandInPlace) {
    fx::GifFrame f = fx::gif_fill(1, 9, 0);
    // Nine rows reach all four interlace passes, so each pass must write its rows in place.
    for (int y = 0; y < 9; ++y) f.indices[std::size_t(y)] = static_cast<std::uint8_t>(y % 4);
    f.interlace = true;
    const Collected c = collect(Format::gif, fx::gif(1, 9, {f}));
    ASSERT_EQ(c.frames.size(), 1u);
    const std::vector<int> expected[] = {kRed, kGreen, kBlue, kWhite};
    for (int y = 0; y < 9; ++y) EXPECT_EQ(px(c.frames[0], 0, y), expected[y % 4]) << y;
}

TEST(ApngFrames, DisposeAndBlendOperations) {
    std::vector<fx::ApngFrame> frames(4);
    // Fields in order: image, x, y, delay numerator, delay denominator, dispose op, blend op.
    frames[0] = {fx::solid(4, 4, 255, 0, 0), 0, 0, 1, 10, 0, 0};         // red canvas, kept
    frames[1] = {fx::solid(2, 2, 0, 0, 255, 128), 2, 2, 1, 5, 1, 1};      // half-blue over red, then cleared
    frames[2] = {fx::solid(1, 1, 0, 255, 0), 0, 0, 30, 1000, 2, 0};       // green, then previous restored
    frames[3] = {fx::solid(1, 1, 0, 0, 0, 0), 3, 0, 0, 0, 0, 0};          // source op writes transparency
    const Collected c = collect(Format::png, fx::apng(4, 4, frames));
    ASSERT_TRUE(c.status.ok()) << c.status.error().message;
    ASSERT_EQ(c.frames.size(), 4u);
    EXPECT_EQ(px(c.frames[0], 3, 3), kRed);
    const std::vector<int> mixed = px(c.frames[1], 3, 3);
    // Blue at alpha 128 over opaque red leaves about half of each channel, with opaque alpha.
    EXPECT_NEAR(mixed[0], 127, 2);
    EXPECT_NEAR(mixed[2], 128, 2);
    EXPECT_EQ(mixed[3], 255);
    EXPECT_EQ(px(c.frames[2], 0, 0), kGreen);
    EXPECT_EQ(px(c.frames[2], 3, 3), kClear);
    // Frame 2's dispose op put back the red that was under the green pixel.
    EXPECT_EQ(px(c.frames[3], 0, 0), kRed);
    // Blend op 0 copies the source, so a transparent pixel clears the canvas rather than drawing
    // nothing.
    EXPECT_EQ(px(c.frames[3], 3, 0), kClear);
    std::vector<std::uint32_t> ms;
    for (const Frame& f : c.frames) ms.push_back(f.delay_num / f.delay_den);
    EXPECT_EQ(ms, (std::vector<std::uint32_t>{100, 200, 30, 0}));  // a zero denominator means hundredths
}

TEST(ApngFrames, DefaultImageOutsideTheAnimationIsSkipped) {
    std::vector<fx::ApngFrame> frames = {{fx::solid(2, 2, 0, 255, 0), 0, 0, 1, 10, 0, 0}};
    // With default_is_first off, the default image is not a frame, so only the one animation frame
    // comes out.
    const Collected c = collect(Format::png, fx::apng(2, 2, frames, false));
    ASSERT_TRUE(c.status.ok());
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(px(c.frames[0], 1, 1), kGreen);
}

TEST(WebpFrames, DurationsComeFromTheDemuxer) {
    // 16777215 is 2^24 - 1 ms, the largest duration the fixture muxer can hold.
    const Collected c = collect(Format::webp, fx::webp_animation({{fx::solid(3, 2, 255, 0, 0), 70},
                                                                  {fx::solid(3, 2, 0, 0, 255), 16777215},
                                                                  {fx::solid(3, 2, 0, 255, 0), 0}}));
    ASSERT_TRUE(c.status.ok());
    ASSERT_EQ(c.frames.size(), 3u);
    EXPECT_EQ(px(c.frames[1], 2, 1), kBlue);
    // For WebP, delay_num carries the demuxer's milliseconds unchanged.
    EXPECT_EQ(c.frames[0].delay_num, 70u);
    EXPECT_EQ(c.frames[1].delay_num, 16777215u);
    EXPECT_EQ(c.frames[2].delay_num, 0u);
}

TEST(Formats, RecognisedByLeadingBytes) {
    struct Case {
        std::string bytes;
        Format format;
    };
    const Case cases[] = {
        {std::string("\x89PNG\r\n\x1a\n", 8), Format::png}, {"\xFF\xD8\xFF\xE0", Format::jpeg},
        {"GIF87a", Format::gif}, {"GIF89a..", Format::gif}, {"RIFF\1\2\3\4WEBPVP8L", Format::webp},
        {"RIFF\1\2\3\4WEBX", Format::unknown}, {"BM\0\0", Format::other}, {std::string("II*\0", 4), Format::other},
        {"P6\n1 1\n255\n", Format::other}, {"GIF88a", Format::unknown}, {"", Format::unknown},
        {"\xFF\xD8", Format::unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(recognise_format(c.bytes), c.format) << c.bytes;
}

}  // namespace
}  // namespace bm::images
