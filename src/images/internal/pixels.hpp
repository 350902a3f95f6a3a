#pragma once
// Pixel buffers, orientation and the two scalers behind process_image. No image library here.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"

namespace bm::images {

// 8-bit RGBA, rows packed (stride width * 4).
struct Rgba {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// Pixels someone else owns, laid out as in Rgba.
struct RgbaView {
    int width = 0;
    int height = 0;
    const std::uint8_t* pixels = nullptr;
};
inline RgbaView view_of(const Rgba& image) { return {image.width, image.height, image.pixels.data()}; }
Rgba copy_of(const RgbaView& image);

// One whole-canvas frame of an animation; its delay is numerator / denominator milliseconds.
struct Frame {
    Rgba image;
    std::uint32_t delay_num = 0;
    std::uint32_t delay_den = 1;
};
// A frame as a decoder hands it over: its canvas, valid only for the call it is passed to. The decoder keeps one
// canvas however many frames there are; whoever takes the frame decides what of it to keep.
struct FrameView {
    RgbaView image;
    std::uint32_t delay_num = 0;
    std::uint32_t delay_den = 1;
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// Every decoder allocation (pixel buffers, canvases, decoder working memory) is counted against this before it
// is made.
inline constexpr std::uint64_t kDecoderBudgetBytes = 134217728;
inline constexpr int kDecoderMaxSide = 8192;
// The pixels an animation's frames may decode in all, each frame counted by its own rectangle before it is
// decoded (a frame may claim far more than the canvas it is clipped to).
inline constexpr std::uint64_t kMaxDecodedPixels = 32000000;

// Whoever waits for an image job sets its stop flag once it stops waiting. The decoders, the scalers and the
// encoders look at it between rows and frames and end the job with kJobStopped, so an abandoned job frees the
// image slot soon after its wait ended. process_image installs the flag for its own thread while it runs (the
// job is synchronous: nothing else runs on that thread meanwhile).
class StopScope {
public:
    explicit StopScope(const std::atomic<bool>* flag);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};
bool job_stopped();
inline constexpr std::string_view kJobStopped = "Image processing stopped";

// The eight EXIF orientations (1 identity ... 8 turned 270 clockwise); other values count as 1. The scalers
// apply it while they read the source, so a turned image is never copied whole.
inline bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

// The fit size: the aspect kept, enlarged or reduced to touch the box.
Size fit_size(int w, int h, int box_w, int box_h);
// The fill size before the cut, and the cut's top-left corner.
struct FillPlan {
    Size scaled;
    int x = 0;
    int y = 0;
};
FillPlan fill_plan(int w, int h, int box_w, int box_h);

// Fit by area averaging (linear blending when enlarging), of the image turned by `orientation`.
Rgba scale_fit(const RgbaView& image, int box_w, int box_h, int orientation = 1);
inline Rgba scale_fit(const Rgba& image, int box_w, int box_h, int orientation = 1) {
    return scale_fit(view_of(image), box_w, box_h, orientation);
}
// Fill by Lanczos (3 lobes), then the centre cut: exactly box_w x box_h. Also of the turned image.
Rgba scale_fill(const RgbaView& image, int box_w, int box_h, int orientation = 1);
inline Rgba scale_fill(const Rgba& image, int box_w, int box_h, int orientation = 1) {
    return scale_fill(view_of(image), box_w, box_h, orientation);
}

// Image formats recognised by their leading bytes.
enum class Format { png, jpeg, gif, webp, other, unknown };
Format recognise_format(std::string_view bytes);

// Sentences of the decoders (never shown to clients).
inline constexpr std::string_view kDecoderLimit = "Image exceeds decoder limits";

// The decoders. `limits` on: sides at most 8192 and the allocation budget; off: the libraries' own defaults
// (the header probe only reads the header).
Result<Size> probe_header(Format format, std::string_view bytes);

// A still image with the EXIF orientation it carries (1 when none).
struct Still {
    Rgba image;
    int orientation = 1;
};
Result<Still> decode_still(Format format, std::string_view bytes);

// Whether the file animates: PNG with an animation control chunk, any GIF, WebP with the animation flag. Opens
// the decoder with the limits (a canvas side over 8192 fails).
Result<bool> is_animated(Format format, std::string_view bytes);

// Delivers the frames in order to `take`, which may stop the collection with a failure. Gives the number of frames.
using FrameSink = std::function<Status(const FrameView&)>;
Result<std::size_t> collect_frames(Format format, std::string_view bytes, const FrameSink& take);

// Reads the EXIF orientation from a TIFF-structured EXIF block (with or without the "Exif\0\0" prefix): 1 when
// absent or out of range.
int exif_orientation(std::string_view exif);

}  // namespace bm::images
