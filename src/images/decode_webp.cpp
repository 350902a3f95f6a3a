// WebP through libwebp's demuxer and decoders.
#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>
#include <string>

#include "images/internal/decoders.hpp"

namespace bm::images {

namespace {

// Lets unique_ptr free demuxers and animation decoders through libwebp's own delete calls.
struct DemuxDeleter {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
using DemuxPtr = std::unique_ptr<WebPDemuxer, DemuxDeleter>;

struct AnimDeleter {
    void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

// The demuxer refers to the caller's bytes rather than holding its own copy, so it must not
// outlive them. A null result means the container could not be parsed.
Result<DemuxPtr> open_demux(std::string_view bytes) {
    WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    DemuxPtr demux(WebPDemux(&data));
    if (!demux) return Failure("WebP decoding failed: malformed file");
    return demux;
}

struct Canvas {
    std::uint32_t width = 0, height = 0;
    bool animated = false;
};

// Canvas size and animation flag come from the container, and each side must be in
// 1..kDecoderMaxSide.
Result<Canvas> limited_canvas(WebPDemuxer* demux) {
    Canvas c{WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH), WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT),
             (WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) != 0};
    if (c.width == 0 || c.height == 0 || c.width > kDecoderMaxSide || c.height > kDecoderMaxSide)
        return Failure(std::string(kDecoderLimit));
    return c;
}

}  // namespace

// Only the bitstream's declared size, with no limit check.
Result<Size> webp_header(std::string_view bytes) {
    int w = 0, h = 0;
    if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h))
        return Failure("WebP decoding failed: malformed header");
    return Size{w, h};
}

Result<bool> webp_animated(std::string_view bytes) {
    Result<DemuxPtr> demux = open_demux(bytes);
    if (!demux) return std::move(demux).error();
    Result<Canvas> canvas = limited_canvas(demux->get());
    if (!canvas) return std::move(canvas).error();
    return canvas->animated;
}

Result<Still> webp_still(std::string_view bytes) {
    Result<DemuxPtr> demux = open_demux(bytes);
    if (!demux) return std::move(demux).error();
    Result<Canvas> canvas = limited_canvas(demux->get());
    if (!canvas) return std::move(canvas).error();
    WebPIterator it;
    // Frames are numbered from 1. For an animation, only the first frame's own rectangle is
    // decoded.
    if (!WebPDemuxGetFrame(demux->get(), 1, &it)) return Failure("WebP decoding failed: no image");
    const int w = it.width, h = it.height;
    // The fragment points into bytes rather than into the iterator, so it is still read after the
    // release.
    const std::uint8_t* fragment = it.fragment.bytes;
    const std::size_t fragment_size = it.fragment.size;
    WebPDemuxReleaseIterator(&it);
    // Limited by the frame's own rectangle, since it can differ from the canvas.
    if (w <= 0 || h <= 0 || w > kDecoderMaxSide || h > kDecoderMaxSide ||
        std::uint64_t(w) * std::uint64_t(h) * 4 > kDecoderBudgetBytes)
        return Failure(std::string(kDecoderLimit));
    Still out{Rgba{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)}, 1};
    // Decodes straight into the output with a stride of w * 4, which fills exactly h rows.
    if (!WebPDecodeRGBAInto(fragment, fragment_size, out.image.pixels.data(), out.image.pixels.size(), w * 4))
        return Failure("WebP decoding failed: malformed image data");
    WebPChunkIterator chunk;
    // Only the first EXIF chunk is read; without one, the orientation stays 1.
    if (WebPDemuxGetChunk(demux->get(), "EXIF", 1, &chunk)) {
        out.orientation = exif_orientation(
            std::string_view(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size));
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    return out;
}

// Hands the decoder's whole composited canvas to take after each frame and returns the number of
// frames taken.
Result<std::size_t> webp_frames(std::string_view bytes, const FrameSink& take) {
    Result<DemuxPtr> demux = open_demux(bytes);
    if (!demux) return std::move(demux).error();
    Result<Canvas> canvas = limited_canvas(demux->get());
    if (!canvas) return std::move(canvas).error();
    // The animation decoder keeps the canvas and the previous canvas, and decodes each frame's own rectangle
    // beside them (a lossless frame into a whole buffer of its own).
    const std::uint64_t canvas_bytes = std::uint64_t(canvas->width) * canvas->height * 4;
    // Checked before the decoder is created: 4000 × 4000 is 64,000,000 bytes, so 128,000,000 are
    // counted.
    if (canvas_bytes * 2 > kDecoderBudgetBytes) return Failure(std::string(kDecoderLimit));
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return Failure("WebP decoder unavailable");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDeleter> decoder(WebPAnimDecoderNew(&data, &options));
    if (!decoder) return Failure("WebP decoding failed: malformed animation");
    // Bounds the demuxer lookups below. Past it, a frame gets duration 0 and adds no rectangle.
    const std::uint32_t frame_count = WebPDemuxGetI(demux->get(), WEBP_FF_FRAME_COUNT);
    std::size_t count = 0;
    std::uint64_t decoded = 0;  // pixels of the frames' own rectangles so far
    while (WebPAnimDecoderHasMoreFrames(decoder.get())) {
        if (job_stopped()) return Failure(std::string(kJobStopped));
        // The decoder's own timestamp is a 32-bit running sum that overflows on long animations: the
        // duration comes from the demuxer's frame, as does the frame's rectangle, counted before decoding.
        std::uint32_t duration = 0;
        std::uint64_t rect = 0;
        WebPIterator it;
        // Demuxer frames are numbered from 1, so count + 1 is the frame that GetNext decodes next.
        if (count < frame_count && WebPDemuxGetFrame(demux->get(), static_cast<int>(count + 1), &it)) {
            duration = static_cast<std::uint32_t>(std::max(0, it.duration));
            rect = std::uint64_t(std::max(0, it.width)) * std::uint64_t(std::max(0, it.height));
            WebPDemuxReleaseIterator(&it);
        }
        decoded += rect;
        // A 1000 × 1000 canvas counts 8,000,000 bytes, plus 4 bytes for each pixel of this frame's
        // rectangle.
        if (decoded > kMaxDecodedPixels || canvas_bytes * 2 + rect * 4 > kDecoderBudgetBytes)
            return Failure(std::string(kDecoderLimit));
        uint8_t* pixels = nullptr;
        int timestamp = 0;
        // pixels belongs to the decoder and covers the whole canvas. The next call replaces it.
        if (!WebPAnimDecoderGetNext(decoder.get(), &pixels, &timestamp))
            return Failure("WebP decoding failed: malformed frame");
        const FrameView frame{RgbaView{static_cast<int>(canvas->width), static_cast<int>(canvas->height), pixels},
                              duration, 1};
        Status taken = take(frame);
        if (!taken) return std::move(taken).error();
        ++count;
    }
    return count;
}

}  // namespace bm::images
