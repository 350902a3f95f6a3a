// GIF read record by record (never DGifSlurp, which allocates every frame at the size the file claims before
// anything can be checked), composited onto the logical screen here: offsets, transparency and the three
// disposal modes.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "images/internal/decoders.hpp"

namespace bm::images {

namespace {

struct Source {
    std::string_view data;
    std::size_t offset = 0;
};

// The request is clamped to the bytes left, and a negative n reads nothing. Returning fewer bytes
// than asked is how the library sees the end of the data.
int read_source(GifFileType* gif, GifByteType* out, int n) {
    auto* s = static_cast<Source*>(gif->UserData);
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(std::max(0, n)), s->data.size() - s->offset);
    std::memcpy(out, s->data.data() + s->offset, k);
    s->offset += k;
    return static_cast<int>(k);
}

// Lets GifPtr close the library handle on every return path; the close status is ignored.
struct GifCloser {
    void operator()(GifFileType* gif) const {
        int err = 0;
        DGifCloseFile(gif, &err);
    }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

Failure gif_failure(int code) {
    const char* text = GifErrorString(code);
    return Failure(std::string("GIF decoding failed: ") + (text ? text : "unknown error"));
}

Result<GifPtr> open_gif(Source& source) {
    int err = 0;
    GifFileType* gif = DGifOpen(&source, read_source, &err);
    if (!gif) return gif_failure(err);
    return GifPtr(gif);
}

}  // namespace

// Reports the logical screen size as the file declares it, without the size limits gif_frames
// applies.
Result<Size> gif_header(std::string_view bytes) {
    Source source{bytes};
    Result<GifPtr> gif = open_gif(source);
    if (!gif) return std::move(gif).error();
    return Size{(*gif)->SWidth, (*gif)->SHeight};
}

Result<std::size_t> gif_frames(std::string_view bytes, const FrameSink& take) {
    Source source{bytes};
    Result<GifPtr> opened = open_gif(source);
    if (!opened) return std::move(opened).error();
    GifFileType* gif = opened->get();
    const int W = gif->SWidth, H = gif->SHeight;
    if (W <= 0 || H <= 0 || W > kDecoderMaxSide || H > kDecoderMaxSide) return Failure(std::string(kDecoderLimit));
    // RGBA, 4 bytes per pixel. For example, a 1000×1000 screen needs 4,000,000 bytes, and the
    // budget check below counts it twice plus the frame's indices.
    const std::uint64_t canvas_bytes = std::uint64_t(W) * std::uint64_t(H) * 4;
    std::vector<std::uint8_t> canvas, saved, indices;
    // Frames without a graphic control extension use these defaults: no disposal, no delay, no
    // transparency.
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    std::size_t count = 0;
    std::uint64_t decoded = 0;  // pixels of the frames' own rectangles so far
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) {
            // A file cut off after a whole frame keeps what it had, as browsers show it.
            if (count > 0 && gif->Error == D_GIF_ERR_READ_FAILED) break;
            return gif_failure(gif->Error);
        }
        if (record == TERMINATE_RECORD_TYPE) break;
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return gif_failure(gif->Error);
            // Only a four-byte graphic control block is parsed. It applies to the next image,
            // because gcb is reset after each frame.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] == 4) DGifExtensionToGCB(ext[0], ext + 1, &gcb);
            // The remaining sub-blocks of any extension are read and discarded so the next record
            // starts in the right place.
            while (ext) {
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return gif_failure(gif->Error);
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return gif_failure(gif->Error);
        const GifImageDesc d = gif->Image;
        if (d.Width <= 0 || d.Height <= 0 || d.Width > kDecoderMaxSide || d.Height > kDecoderMaxSide)
            return Failure(std::string(kDecoderLimit));
        const std::uint64_t frame_bytes = std::uint64_t(d.Width) * std::uint64_t(d.Height);
        // The canvas, the copy kept for "restore previous" and the frame's colour indices.
        if (canvas_bytes * 2 + frame_bytes > kDecoderBudgetBytes) return Failure(std::string(kDecoderLimit));
        // Every frame is decoded whole however little of it the screen shows: its own rectangle counts.
        decoded += frame_bytes;
        // The total is cumulative over all frames, so many small frames are limited as well as one
        // large one.
        if (decoded > kMaxDecodedPixels) return Failure(std::string(kDecoderLimit));
        // The canvas is allocated on the first frame only and starts fully transparent; later
        // frames draw over what earlier ones left.
        if (canvas.empty()) canvas.assign(canvas_bytes, 0);
        indices.assign(frame_bytes, 0);
        if (d.Interlace) {
            // Interlaced rows arrive in four passes. With height 10, the rows come in the order 0,
            // 8, then 4, then 2, 6, then 1, 3, 5, 7, 9. Each is stored at its real row.
            static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) {
                    if (job_stopped()) return Failure(std::string(kJobStopped));
                    if (DGifGetLine(gif, &indices[std::size_t(y) * d.Width], d.Width) == GIF_ERROR)
                        return gif_failure(gif->Error);
                }
        } else {
            for (int y = 0; y < d.Height; ++y) {
                if (job_stopped()) return Failure(std::string(kJobStopped));
                if (DGifGetLine(gif, &indices[std::size_t(y) * d.Width], d.Width) == GIF_ERROR)
                    return gif_failure(gif->Error);
            }
        }
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        if (!map) return Failure("GIF decoding failed: no colour table");
        // The copy is taken before this frame draws, so restoring it undoes exactly this frame.
        if (gcb.DisposalMode == DISPOSE_PREVIOUS) saved = canvas;
        for (int y = 0; y < d.Height; ++y) {
            const int cy = d.Top + y;
            // Parts of a frame lying outside the logical screen are decoded but not drawn.
            if (cy < 0 || cy >= H) continue;
            for (int x = 0; x < d.Width; ++x) {
                const int cx = d.Left + x;
                if (cx < 0 || cx >= W) continue;
                const int index = indices[std::size_t(y) * d.Width + x];
                // Transparent pixels and indices beyond the colour table leave the canvas pixel as
                // it was.
                if (index == gcb.TransparentColor || index >= map->ColorCount) continue;
                const GifColorType c = map->Colors[index];
                std::uint8_t* p = &canvas[(std::size_t(cy) * W + cx) * 4];
                p[0] = c.Red;
                p[1] = c.Green;
                p[2] = c.Blue;
                p[3] = 255;
            }
        }
        // The delay is stored in hundredths of a second, so 7 becomes 70 ms. The view points into
        // the canvas, which is changed after take returns.
        const FrameView frame{RgbaView{W, H, canvas.data()},
                              static_cast<std::uint32_t>(std::max(0, gcb.DelayTime)) * 10u, 1};
        Status taken = take(frame);
        if (!taken) return std::move(taken).error();
        ++count;
        // Disposal runs after the frame was handed on, so it shapes only the canvas the next frame
        // is drawn over.
        if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
            // Browsers clear to transparent, not to the background colour.
            for (int y = std::max(0, d.Top); y < std::min(H, d.Top + d.Height); ++y)
                for (int x = std::max(0, d.Left); x < std::min(W, d.Left + d.Width); ++x)
                    std::memset(&canvas[(std::size_t(y) * W + x) * 4], 0, 4);
        } else if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
            // Restores the canvas as it was before this frame drew.
            canvas = saved;
        }
        gcb = GraphicsControlBlock{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    }
    return count;
}

}  // namespace bm::images
