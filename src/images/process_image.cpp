// The upload pipeline: cheap checks first (size, signature, declared type, PNG chunk walk, header), then the
// decoders with their limits, then scaling and WebP encoding.
#include "images/process_image.hpp"

#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "images/internal/decoders.hpp"

namespace bm {

namespace images {

// The format comes only from the leading bytes, never from the declared type: the four accepted
// signatures are tried first, then formats that are refused, so process_image can tell
// "unsupported" apart from "unrecognised".
Format recognise_format(std::string_view b) {
    // True only when the bytes are long enough to hold the magic at that offset, so a short upload
    // is never read past its end.
    auto at = [&](std::size_t offset, std::string_view magic) {
        return b.size() >= offset + magic.size() && b.substr(offset, magic.size()) == magic;
    };
    if (at(0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return Format::png;
    if (at(0, "\xFF\xD8\xFF")) return Format::jpeg;
    if (at(0, "GIF89a") || at(0, "GIF87a")) return Format::gif;
    if (b.size() >= 12 && at(0, "RIFF") && at(8, "WEBP")) return Format::webp;
    // Formats the platform knows but this server does not take.
    static constexpr std::string_view kOthers[] = {
        std::string_view("II*\0", 4), std::string_view("MM\0*", 4),  // TIFF
        "BM",                                                         // BMP
        std::string_view("\0\0\1\0", 4), std::string_view("\0\0\2\0", 4),  // ICO, CUR
        "qoif", "farbfeld", "8BPS", "#?RADIANCE", "#?RGBE", "DDS ", std::string_view("\x76\x2f\x31\x01", 4),
        std::string_view("\0\0\0\x0cjP  ", 8), std::string_view("\xff\x4f\xff\x51", 4),  // JPEG 2000
        std::string_view("\xff\x0a", 2),                                                  // JPEG XL
        std::string_view("\0\0\0\x0cJXL \x0d\x0a\x87\x0a", 12),
    };
    for (std::string_view magic : kOthers)
        if (at(0, magic)) return Format::other;
    // Any upload starting with 'P' and a digit from 1 to 7 is classed as other and refused as
    // unsupported.
    if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return Format::other;  // PNM family
    // In these containers the brand follows a four-byte box size, so it is matched at offset 4
    // rather than at the start.
    if (at(4, "ftypavif") || at(4, "ftypheic") || at(4, "ftypmif1") || at(4, "ftypheix")) return Format::other;
    return Format::unknown;
}

Result<Size> probe_header(Format format, std::string_view bytes) {
    switch (format) {
        case Format::png: return png_header(bytes);
        case Format::jpeg: return jpeg_header(bytes);
        case Format::gif: return gif_header(bytes);
        case Format::webp: return webp_header(bytes);
        // process_image rejects other and unknown formats before probing, so it never reaches this
        // branch.
        default: return Failure("Unsupported image format");
    }
}

Result<Still> decode_still(Format format, std::string_view bytes) {
    switch (format) {
        case Format::png: return png_still(bytes);
        case Format::jpeg: return jpeg_still(bytes);
        case Format::webp: return webp_still(bytes);
        // The sink copies the first canvas and then returns a failure to stop the collection, so
        // the later frames are not delivered.
        case Format::gif: {
            std::optional<Rgba> first;
            Result<std::size_t> n = gif_frames(bytes, [&](const FrameView& f) -> Status {
                first = copy_of(f.image);
                return Failure("first frame taken");
            });
            // The sink's own failure makes n an error even when a frame was taken, so the copied
            // frame is checked first.
            if (first) return Still{std::move(*first), 1};
            // With no frame taken, the decoder's own error is passed on; a decoder that delivered
            // nothing without failing gets the last sentence.
            if (!n) return std::move(n).error();
            return Failure("GIF decoding failed: no image");
        }
        default: return Failure("Unsupported image format");
    }
}

Result<bool> is_animated(Format format, std::string_view bytes) {
    switch (format) {
        case Format::png: return png_animated(bytes);
        case Format::webp: return webp_animated(bytes);
        // Every GIF counts as animated, even one with a single frame.
        case Format::gif: return true;
        default: return false;
    }
}

Result<std::size_t> collect_frames(Format format, std::string_view bytes, const FrameSink& take) {
    switch (format) {
        case Format::png: return png_frames(bytes, take);
        case Format::gif: return gif_frames(bytes, take);
        case Format::webp: return webp_frames(bytes, take);
        // Formats without a frame decoder report zero frames without calling take.
        default: return std::size_t{0};
    }
}

}  // namespace images

namespace {

using namespace images;

// The 5 MB ceiling (5 * 1024 * 1024 bytes), checked before anything is parsed.
constexpr std::size_t kMaxUploadBytes = 5242880;
// Caps on the encoded WebP, checked after encoding: 1 MiB for branding, 5 MiB for expressions.
constexpr std::size_t kMaxBrandingOutput = 1048576;
constexpr std::size_t kMaxExpressionOutput = 5242880;
// Header pixel caps: a 4000 x 4000 branding image (16,000,000 pixels) passes, while 4001 x 4000
// fails.
constexpr std::uint64_t kMaxBrandingPixels = 16000000;
constexpr std::uint64_t kMaxExpressionPixels = 32000000;
constexpr std::size_t kMaxFrames = 200;
// Frames are counted by the header's canvas area, so a 1000 x 1000 GIF may have 32 frames and
// fails at the 33rd.
constexpr std::uint64_t kMaxAnimationPixels = 32000000;

// Per-kind rules: branding gets the stricter type and size checks, and fill means a centre cut to
// exactly the box, while fit keeps the aspect inside it.
struct KindRules {
    std::string_view name;
    bool branding;
    int box_w, box_h;
    bool fill;
};
constexpr KindRules kKinds[] = {
    {"icon", true, 256, 256, true},
    {"banner", true, 1280, 320, true},
    {"emoji", false, 128, 128, false},
    {"gif", false, 480, 480, false},
};

// Only the three types a branding upload may declare; process_image refuses GIF for branding
// before it compares types.
std::string_view type_text(Format f) {
    switch (f) {
        case Format::png: return "image/png";
        case Format::jpeg: return "image/jpeg";
        case Format::webp: return "image/webp";
        default: return {};
    }
}

// The "Animated or invalid PNG" walk: every chunk's length must stay inside the file, and no animation control.
bool png_walk_ok(std::string_view b) {
    // Starts after the eight-byte signature. Each chunk is a 4-byte big-endian length, a 4-byte
    // type, the data and a 4-byte CRC, hence 12 + len; an IHDR of length 13 at offset 8 puts the
    // next chunk at 33.
    std::uint64_t p = 8;
    while (p + 12 <= b.size()) {
        const auto* u = reinterpret_cast<const unsigned char*>(b.data() + p);
        // Computed in 64 bits, so p + 12 + len cannot wrap even for the largest length.
        const std::uint64_t len = (std::uint64_t{u[0]} << 24) | (u[1] << 16) | (u[2] << 8) | u[3];
        const std::uint64_t end = p + 12 + len;
        // The type is tested before the length, so an acTL chunk is caught even when its data runs
        // past the end.
        if (b.substr(p + 4, 4) == "acTL" || end > b.size()) return false;
        p = end;
    }
    return true;
}

// Lossless encoding with a stride of width * 4; the bytes are copied into the string before the
// library's buffer is freed.
Result<std::string> encode_still(const Rgba& image) {
    uint8_t* out = nullptr;
    const std::size_t n = WebPEncodeLosslessRGBA(image.pixels.data(), image.width, image.height, image.width * 4, &out);
    if (n == 0) {
        WebPFree(out);
        return Failure("WebP encoding failed");
    }
    std::string bytes(reinterpret_cast<const char*>(out), n);
    WebPFree(out);
    return bytes;
}

// Lets unique_ptr delete the animation encoder on every early return in encode_animation.
struct EncoderDeleter {
    void operator()(WebPAnimEncoder* e) const { WebPAnimEncoderDelete(e); }
};

// A frame kept for the encoder: already scaled to the canvas when that is smaller than the frame as decoded, so
// a huge canvas is never held once per frame.
struct KeptFrame {
    Rgba image;
    // True when image already has its fitted size, so encode_animation uses it unchanged instead
    // of scaling it.
    bool scaled = false;
    std::uint32_t delay_num = 0;
    std::uint32_t delay_den = 1;
};

// Each frame is let go as soon as it is in the encoder.
Result<std::string> encode_animation(std::vector<KeptFrame>& frames, Size canvas, int box) {
    WebPAnimEncoderOptions options;
    if (!WebPAnimEncoderOptionsInit(&options)) return Failure("WebP animation encoder unavailable");
    // Zero loops means the animation repeats forever.
    options.anim_params.loop_count = 0;
    options.minimize_size = 0;
    options.kmin = 0;
    options.kmax = 0;
    options.allow_mixed = 0;
    options.verbose = 0;
    std::unique_ptr<WebPAnimEncoder, EncoderDeleter> encoder(
        WebPAnimEncoderNew(canvas.width, canvas.height, &options));
    if (!encoder) return Failure("WebP animation encoder could not be created");
    // The running timestamp in milliseconds: each frame is added at the sum of the delays before
    // it.
    std::int64_t t = 0;
    for (KeptFrame& frame : frames) {
        if (job_stopped()) return Failure(std::string(kJobStopped));
        // Unscaled frames are fitted here one at a time, and each source is released at once, so
        // at most one unscaled frame is scaled at a time.
        const Rgba scaled = frame.scaled ? std::move(frame.image) : scale_fit(frame.image, box, box);
        frame.image = Rgba{};
        if (job_stopped()) return Failure(std::string(kJobStopped));
        WebPPicture picture;
        if (!WebPPictureInit(&picture)) return Failure("WebP picture unavailable");
        picture.width = scaled.width;
        picture.height = scaled.height;
        picture.use_argb = 1;
        if (!WebPPictureImportRGBA(&picture, scaled.pixels.data(), scaled.width * 4)) {
            WebPPictureFree(&picture);
            return Failure("WebP picture import failed");
        }
        const int added = WebPAnimEncoderAdd(encoder.get(), &picture, static_cast<int>(t), nullptr);
        WebPPictureFree(&picture);
        if (!added) {
            const char* why = WebPAnimEncoderGetError(encoder.get());
            return Failure(std::string("WebP frame could not be added: ") + (why ? why : "unknown error"));
        }
        // The delay in whole milliseconds, at least 1: 7/2 gives 3, and 0/0 becomes 0/1 and is
        // raised to 1.
        const std::uint32_t d = std::max<std::uint32_t>(1, frame.delay_num / std::max<std::uint32_t>(1, frame.delay_den));
        t += d;
        // The timestamp is handed to the encoder as an int, so the running sum must stay within 32
        // bits.
        if (t > std::numeric_limits<std::int32_t>::max()) return Failure("Animation duration exceeded");
    }
    // The final add with no picture closes the animation at time t, which gives the last frame its
    // duration.
    if (!WebPAnimEncoderAdd(encoder.get(), nullptr, static_cast<int>(t), nullptr))
        return Failure("WebP animation could not be finished");
    WebPData data;
    WebPDataInit(&data);
    if (!WebPAnimEncoderAssemble(encoder.get(), &data)) {
        WebPDataClear(&data);
        return Failure("WebP animation could not be assembled");
    }
    std::string bytes(reinterpret_cast<const char*>(data.bytes), data.size);
    WebPDataClear(&data);
    // Only expressions reach the animation path, since branding refuses animations earlier, so the
    // expression cap applies.
    if (bytes.size() > kMaxExpressionOutput) return Failure("Animation output too large");
    return bytes;
}

// Decodes, scales by the kind's rule while applying the EXIF orientation, then encodes and caps
// the output by kind.
Result<std::string> still_path(Format format, std::string_view bytes, const KindRules& kind) {
    Result<Still> still = decode_still(format, bytes);
    if (!still) return std::move(still).error();
    Rgba image = std::move(still->image);
    const int o = still->orientation;
    Rgba scaled =
        kind.fill ? scale_fill(image, kind.box_w, kind.box_h, o) : scale_fit(image, kind.box_w, kind.box_h, o);
    // The decoded source is released before encoding, so it is never held alongside the encoder's
    // buffers.
    image = Rgba{};
    // A stopped scaler returns an empty image, and this check turns it into the stop failure
    // before it can be encoded.
    if (job_stopped()) return Failure(std::string(kJobStopped));
    Result<std::string> encoded = encode_still(scaled);
    if (!encoded) return encoded;
    if (encoded->size() > (kind.branding ? kMaxBrandingOutput : kMaxExpressionOutput))
        return Failure("Image output too large");
    return encoded;
}

}  // namespace

// All cheap checks (size, kind, signature, declared type, PNG walk, header size) run before any
// pixels are decoded.
Result<std::string> process_image(std::string bytes, std::string_view kind_text, std::string_view declared_type,
                                  const std::atomic<bool>* stop) {
    // The stop flag stays installed for the whole call, and the destructor restores the previous
    // flag on every return.
    const StopScope stoppable(stop);
    if (bytes.empty() || bytes.size() > kMaxUploadBytes) return Failure("Choose a file up to 5 MB");
    const KindRules* kind = nullptr;
    for (const KindRules& k : kKinds)
        if (k.name == kind_text) kind = &k;
    if (!kind) return Failure("Unknown image kind");

    const Format format = recognise_format(bytes);
    if (format == Format::unknown) return Failure("Unrecognised image format");
    if (format == Format::other) return Failure("Unsupported image format");

    if (kind->branding) {
        // For branding the declared type must match the bytes, so a PNG sent as image/jpeg is
        // refused.
        if (format == Format::gif || declared_type != type_text(format))
            return Failure("Choose a still PNG, JPEG or WebP");
        // Files under 20 bytes skip the walk and go straight on to the header probe.
        if (format == Format::png && bytes.size() >= 20 && !png_walk_ok(bytes)) return Failure("Animated or invalid PNG");
    }
    // A gif expression must really be a GIF, while an emoji may be any of the four accepted
    // formats.
    if (kind->name == "gif" && format != Format::gif) return Failure("Choose a GIF");

    Result<Size> header = probe_header(format, bytes);
    if (!header) return std::move(header).error();
    // Negative sides clamp to zero and fail the check. The 64-bit product cannot overflow, and
    // 8192 x 8192 = 67,108,864 exceeds both caps; an 8193 x 1000 banner passes the pixel cap but
    // fails the side limit.
    const std::uint64_t w = static_cast<std::uint64_t>(std::max(0, header->width));
    const std::uint64_t h = static_cast<std::uint64_t>(std::max(0, header->height));
    if (w == 0 || h == 0 || w * h > (kind->branding ? kMaxBrandingPixels : kMaxExpressionPixels) ||
        (kind->branding && (w > 8192 || h > 8192)))
        return Failure("Image dimensions exceed limit");

    bool animation = false;
    if (format == Format::gif) {
        animation = true;
    } else if (format == Format::webp || (format == Format::png && !kind->branding)) {
        Result<bool> animated = is_animated(format, bytes);
        if (!animated) return std::move(animated).error();
        // Only WebP can reach this line for branding.
        if (*animated && kind->branding) return Failure("Choose a still image");
        animation = *animated;
    }

    if (animation) {
        const int box = kind->name == "emoji" ? 128 : 480;
        std::vector<KeptFrame> frames;
        Size canvas;
        const FrameSink take = [&](const FrameView& frame) -> Status {
            if (job_stopped()) return Failure(std::string(kJobStopped));
            // Counted with this frame before anything of it is copied.
            const std::uint64_t n = frames.size() + 1;
            if (n > kMaxFrames || n * w * h > kMaxAnimationPixels) return Failure("Animation exceeds frame/pixel limit");
            // Frames are whole-canvas, so the first frame's fitted size serves as the encoder's
            // canvas.
            const Size fitted = fit_size(frame.image.width, frame.image.height, box, box);
            if (frames.empty()) canvas = fitted;
            KeptFrame kept{{}, false, frame.delay_num, frame.delay_den};
            // Areas are compared: a 960 x 960 frame fits to 480 x 480 and is scaled now, while a
            // 100 x 100 frame would be enlarged and is copied unscaled.
            if (std::uint64_t(fitted.width) * std::uint64_t(fitted.height) <
                std::uint64_t(frame.image.width) * std::uint64_t(frame.image.height)) {
                kept.image = scale_fit(frame.image, box, box);
                if (job_stopped()) return Failure(std::string(kJobStopped));
                kept.scaled = true;
            } else {
                // The view is valid only during this call, so an unscaled frame must be copied.
                kept.image = copy_of(frame.image);
            }
            frames.push_back(std::move(kept));
            return success();
        };
        Result<std::size_t> collected = collect_frames(format, bytes, take);
        if (!collected) return std::move(collected).error();
        // A decoder that delivered no frames falls through to the still path.
        if (!frames.empty()) return encode_animation(frames, canvas, box);
    }
    return still_path(format, bytes, *kind);
}

}  // namespace bm
