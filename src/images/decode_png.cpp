// PNG through libpng, and animated PNG frames composited here: libpng itself knows nothing of fcTL/fdAT, so each
// frame is rebuilt as a small PNG of its own (the file's header and palette chunks around the frame's data) and
// decoded by the same limited decoder.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "images/internal/decoders.hpp"

namespace bm::images {

namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Big-endian reads, as PNG stores every integer. The bytes go through unsigned char so that values
// above 0x7F are not sign-extended before the shift.
std::uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}
std::uint16_t be16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}
// Appends the four bytes most significant first, the inverse of be32. It writes chunk lengths,
// CRCs and the rebuilt frame sizes.
void put_be32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// libpng reports errors by longjmp: everything touched between setjmp and the jump is plain data.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // The whole file. on_png_read serves it from offset onwards, and offset never passes
    // data.size().
    std::string_view data;
    std::size_t offset = 0;
    // Set by on_png_error, or by png_read_pixels on a stopped job, before returning false. An
    // empty buffer makes png_failure use its generic message.
    char error[160] = {0};
    // false only for png_header, which must report the declared size even when it is above
    // kDecoderMaxSide.
    bool limits = true;
    // How many times each row is read. png_read_head sets it from the interlace handling: 7 for
    // Adam7, otherwise 1.
    int passes = 1;

    ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Error callback: it records the message and longjmps to the setjmp of whichever read step is
// running, so it never returns into libpng.
void on_png_error(png_structp png, png_const_charp message) {
    auto* r = static_cast<PngReader*>(png_get_error_ptr(png));
    std::snprintf(r->error, sizeof r->error, "PNG decoding failed: %s", message ? message : "unknown error");
    png_longjmp(png, 1);
}
// Warnings are dropped, so only errors end a decode.
void on_png_warning(png_structp, png_const_charp) {}

// A request past the end raises a libpng error instead of a short read: with 10 bytes left, asking
// for 16 fails. offset never exceeds size, so the subtraction cannot wrap.
void on_png_read(png_structp png, png_bytep out, png_size_t length) {
    auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
    if (length > r->data.size() - r->offset) png_error(png, "unexpected end of file");
    std::memcpy(out, r->data.data() + r->offset, length);
    r->offset += length;
}

// Registers this reader as both the error pointer and the I/O pointer. It returns false only when
// a struct cannot be created, and the destructor frees whatever was made.
bool png_open(PngReader& r) {
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_png_error, on_png_warning);
    if (!r.png) return false;
    r.info = png_create_info_struct(r.png);
    if (!r.info) return false;
    png_set_read_fn(r.png, &r, on_png_read);
    // Ancillary chunks nothing here reads are skipped unread: compressed text and profiles would otherwise be
    // inflated (up to libpng's per-chunk limit, which stays at its default) however many the file holds.
    static constexpr png_byte kSkipped[] = "iCCP\0iTXt\0pCAL\0sCAL\0sPLT\0tEXt\0zTXt\0eXIf\0";
    // Eight four-letter names, each followed by its own NUL, plus the literal's terminator make 41
    // bytes; 41 / 5 gives the count 8. eXIf is in the list, so png_still reads it from the raw
    // chunks.
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, kSkipped, static_cast<int>(sizeof kSkipped / 5));
    // Larger sides then fail inside png_read_info with a libpng message that decode_png_rgba
    // matches by its text.
    if (r.limits) png_set_user_limits(r.png, kDecoderMaxSide, kDecoderMaxSide);
    return true;
}

// Reads the header and sets the transformations to 8-bit RGBA. false with r.error set on failure.
bool png_read_head(PngReader& r, png_uint_32* w, png_uint_32* h) {
    // Any libpng error below comes back here as the second return of setjmp.
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_read_info(r.png, r.info);
    *w = png_get_image_width(r.png, r.info);
    *h = png_get_image_height(r.png, r.info);
    // With the next three calls, this turns every colour type and depth into 8-bit RGBA: palette
    // and low-depth grey are expanded, 16-bit is cut to 8, grey is copied to RGB, and an opaque
    // alpha is added only where the image has none.
    png_set_expand(r.png);
    png_set_strip_16(r.png);
    png_set_gray_to_rgb(r.png);
    png_set_add_alpha(r.png, 0xFF, PNG_FILLER_AFTER);
    r.passes = png_set_interlace_handling(r.png);
    // Applies the transformations, so the row size checked below is that of the RGBA output.
    png_read_update_info(r.png, r.info);
    // Each row buffer is exactly width * 4 bytes, so any other row size would overrun it. A width
    // of 3 must give 12.
    if (png_get_rowbytes(r.png, r.info) != static_cast<png_size_t>(*w) * 4) png_error(r.png, "unexpected row size");
    return true;
}

// Row by row (every pass of an interlaced image), so a stopped job ends between rows.
bool png_read_pixels(PngReader& r, png_bytepp rows, png_uint_32 height, int passes) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    // In an interlaced image each pass rewrites the same rows, and later passes fill in pixels
    // that earlier ones left.
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            if (job_stopped()) {
                std::snprintf(r.error, sizeof r.error, "%s", std::string(kJobStopped).c_str());
                return false;
            }
            png_read_row(r.png, rows[y], nullptr);
        }
    }
    // Reads the chunks after the image data, so a corrupt or truncated tail still fails the
    // decode.
    png_read_end(r.png, nullptr);
    return true;
}

Failure png_failure(const PngReader& r) {
    return Failure(r.error[0] ? std::string(r.error) : std::string("PNG decoding failed"));
}

// Full decode to 8-bit RGBA under the side and memory limits, used for plain files and for each
// rebuilt APNG frame.
Result<Rgba> decode_png_rgba(std::string_view bytes) {
    PngReader r;
    r.data = bytes;
    if (!png_open(r)) return Failure("PNG decoder unavailable");
    png_uint_32 w = 0, h = 0;
    if (!png_read_head(r, &w, &h)) {
        // libpng's own limit messages become the common decoder-limit failure.
        if (std::strstr(r.error, "exceeds user limit") || std::strstr(r.error, "too large"))
            return Failure(std::string(kDecoderLimit));
        return png_failure(r);
    }
    // The product is widened to 64 bits before multiplying: 4000 × 4000 needs 64,000,000 bytes,
    // which is compared with kDecoderBudgetBytes.
    if (w == 0 || h == 0 || w > kDecoderMaxSide || h > kDecoderMaxSide ||
        std::uint64_t{w} * h * 4 > kDecoderBudgetBytes)
        return Failure(std::string(kDecoderLimit));
    Rgba out{static_cast<int>(w), static_cast<int>(h), std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    std::vector<png_bytep> rows(h);
    // Rows point straight into the output, so libpng writes the final pixels without a copy.
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = &out.pixels[std::size_t{y} * w * 4];
    if (!png_read_pixels(r, rows.data(), h, r.passes)) return png_failure(r);
    return out;
}

// The chunks of a PNG, walked leniently (stops at the first chunk that runs past the end).
struct Chunk {
    std::string_view type;
    std::string_view data;
};
// Each chunk is length, type, data and CRC, so 12 + length bytes; a 5-byte chunk at 8 ends at 25.
// len is 64-bit so the end test cannot wrap. CRCs are not read here.
std::vector<Chunk> png_chunks(std::string_view bytes) {
    std::vector<Chunk> chunks;
    std::size_t p = 8;
    while (p + 12 <= bytes.size()) {
        const std::uint64_t len = be32(bytes.data() + p);
        if (p + 12 + len > bytes.size()) break;
        // Views into bytes, valid only while the caller's buffer lives.
        chunks.push_back({bytes.substr(p + 4, 4), bytes.substr(p + 8, static_cast<std::size_t>(len))});
        p += 12 + static_cast<std::size_t>(len);
        if (chunks.back().type == "IEND") break;
    }
    return chunks;
}

// The CRC covers the type and data but not the length, which is why it starts at start, after the
// length was written.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.append(type);
    out.append(data);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
    put_be32(out, static_cast<std::uint32_t>(crc));
}

// The fcTL fields after its sequence number. dispose 1 clears to transparent and 2 restores the
// previous canvas; blend 0 replaces, any other value blends source over.
struct FrameControl {
    std::uint32_t width = 0, height = 0, x = 0, y = 0;
    std::uint16_t delay_num = 0, delay_den = 0;
    std::uint8_t dispose = 0, blend = 0;
};

struct Animation {
    // Must be 13 bytes, which read_animation checks at the end.
    std::string_view ihdr;
    std::vector<Chunk> before_data;  // the palette and transparency chunks every frame needs
    bool animated = false;
    struct Entry {
        FrameControl control;
        std::vector<std::string_view> data;  // zlib stream pieces (IDAT data, or fdAT data without its sequence)
    };
    std::vector<Entry> frames;
};

// Walks the chunks once, keeping frames in file order.
Result<Animation> read_animation(std::string_view bytes) {
    Animation a;
    bool seen_data = false;
    Animation::Entry* current = nullptr;
    for (const Chunk& c : png_chunks(bytes)) {
        if (c.type == "IHDR") {
            a.ihdr = c.data;
        } else if (c.type == "acTL") {
            // An acTL that comes after image data does not make the file animated.
            if (!seen_data) a.animated = true;
        } else if (c.type == "fcTL") {
            // 4 bytes of sequence number plus 22 bytes of fields.
            if (c.data.size() != 26) return Failure("PNG decoding failed: bad frame control chunk");
            FrameControl f;
            f.width = be32(c.data.data() + 4);
            f.height = be32(c.data.data() + 8);
            f.x = be32(c.data.data() + 12);
            f.y = be32(c.data.data() + 16);
            f.delay_num = be16(c.data.data() + 20);
            f.delay_den = be16(c.data.data() + 22);
            f.dispose = static_cast<std::uint8_t>(c.data[24]);
            f.blend = static_cast<std::uint8_t>(c.data[25]);
            a.frames.push_back({f, {}});
            // Taken after push_back, so a reallocation of frames never leaves it dangling.
            current = &a.frames.back();
        } else if (c.type == "IDAT") {
            // A frame control before the image data makes the default image the first frame.
            if (current && a.frames.size() == 1 && (!seen_data || !current->data.empty()))
                current->data.push_back(c.data);
            seen_data = true;
        } else if (c.type == "fdAT") {
            // Drops the 4-byte sequence number. An fdAT before any fcTL, or shorter than 4 bytes,
            // is ignored.
            if (current && c.data.size() >= 4) current->data.push_back(c.data.substr(4));
        } else if (!seen_data && (c.type == "PLTE" || c.type == "tRNS")) {
            a.before_data.push_back(c);
        }
    }
    // Checked after the walk, so an IHDR is accepted wherever it appears. png_frames reads width
    // and height from its first 8 bytes.
    if (a.ihdr.size() != 13) return Failure("PNG decoding failed: missing header");
    return a;
}

}  // namespace

// Each side is clamped for the int Size, so 0xFFFFFFFF is reported as 2147483647.
Result<Size> png_header(std::string_view bytes) {
    PngReader r;
    r.data = bytes;
    r.limits = false;
    if (!png_open(r)) return Failure("PNG decoder unavailable");
    png_uint_32 w = 0, h = 0;
    if (!png_read_head(r, &w, &h)) return png_failure(r);
    return Size{static_cast<int>(std::min<png_uint_32>(w, 0x7fffffff)), static_cast<int>(std::min<png_uint_32>(h, 0x7fffffff))};
}

// orientation starts at 1, and the last eXIf chunk decides it.
Result<Still> png_still(std::string_view bytes) {
    Result<Rgba> image = decode_png_rgba(bytes);
    if (!image) return std::move(image).error();
    Still s{std::move(*image), 1};
    for (const Chunk& c : png_chunks(bytes))
        if (c.type == "eXIf") s.orientation = exif_orientation(c.data);
    return s;
}

Result<bool> png_animated(std::string_view bytes) {
    Result<Size> size = png_header(bytes);
    if (!size) return std::move(size).error();
    if (size->width > kDecoderMaxSide || size->height > kDecoderMaxSide) return Failure(std::string(kDecoderLimit));
    Result<Animation> a = read_animation(bytes);
    if (!a) return std::move(a).error();
    return a->animated;
}

// Draws each fcTL frame onto a canvas of the IHDR size and hands the canvas to take after each
// frame. Returns the number of frames taken, which is 0 for a file without fcTL.
Result<std::size_t> png_frames(std::string_view bytes, const FrameSink& take) {
    Result<Animation> parsed = read_animation(bytes);
    if (!parsed) return std::move(parsed).error();
    const Animation& a = *parsed;
    const std::uint32_t cw = be32(a.ihdr.data()), ch = be32(a.ihdr.data() + 4);
    if (cw == 0 || ch == 0 || cw > kDecoderMaxSide || ch > kDecoderMaxSide) return Failure(std::string(kDecoderLimit));
    const std::uint64_t canvas_bytes = std::uint64_t{cw} * ch * 4;
    // The canvas, the copy kept for "restore previous" and the frame being decoded.
    if (canvas_bytes * 3 > kDecoderBudgetBytes) return Failure(std::string(kDecoderLimit));
    std::vector<std::uint8_t> canvas(canvas_bytes, 0), saved;
    std::size_t count = 0;
    std::uint64_t decoded = 0;  // pixels of the frames' own rectangles so far
    for (const Animation::Entry& e : a.frames) {
        const FrameControl& f = e.control;
        // x is tested before cw - x, so the subtraction cannot wrap: with cw 100, x 90 and width
        // 20, the check 20 > 10 fails the frame.
        if (f.width == 0 || f.height == 0 || f.x > cw || f.y > ch || f.width > cw - f.x || f.height > ch - f.y)
            return Failure("PNG decoding failed: frame outside the canvas");
        decoded += std::uint64_t{f.width} * f.height;
        // Counted across all frames, not per frame.
        if (decoded > kMaxDecodedPixels) return Failure(std::string(kDecoderLimit));
        if (job_stopped()) return Failure(std::string(kJobStopped));
        std::string png(kPngSignature);
        // The file's IHDR with its first 8 bytes (width, then height) replaced by the frame's.
        // Depth, colour type and interlace stay as the file's.
        std::string ihdr(a.ihdr);
        std::string wh;
        put_be32(wh, f.width);
        put_be32(wh, f.height);
        ihdr.replace(0, 8, wh);
        put_chunk(png, "IHDR", ihdr);
        for (const Chunk& c : a.before_data) put_chunk(png, c.type, c.data);
        for (std::string_view d : e.data) put_chunk(png, "IDAT", d);
        put_chunk(png, "IEND", {});
        Result<Rgba> frame = decode_png_rgba(png);
        if (!frame) return std::move(frame).error();
        std::uint8_t dispose = f.dispose;
        if (count == 0 && dispose == 2) dispose = 1;  // nothing to restore before the first frame
        // Taken before drawing, so it holds the canvas as the previous frame left it.
        if (dispose == 2) saved = canvas;
        for (std::uint32_t y = 0; y < f.height; ++y) {
            for (std::uint32_t x = 0; x < f.width; ++x) {
                const std::uint8_t* s = &frame->pixels[(std::size_t{y} * f.width + x) * 4];
                std::uint8_t* d = &canvas[((std::size_t{f.y} + y) * cw + f.x + x) * 4];
                // An opaque source, or blend 0, copies the pixel. Under blending, a fully
                // transparent source leaves the canvas pixel as it is.
                if (f.blend == 0 || s[3] == 255) {
                    std::memcpy(d, s, 4);
                } else if (s[3] != 0) {
                    // Source over destination, on straight (not premultiplied) alpha.
                    const unsigned sa = s[3], da = d[3] * (255u - sa) / 255u, oa = sa + da;
                    for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * sa + d[c] * da) / oa);
                    d[3] = static_cast<std::uint8_t>(oa);
                }
            }
        }
        // The frame's own pixels and its rebuilt file are done with once it is on the canvas.
        *frame = Rgba{};
        png = std::string();
        const FrameView out{RgbaView{static_cast<int>(cw), static_cast<int>(ch), canvas.data()},
                            static_cast<std::uint32_t>(f.delay_num) * 1000u, f.delay_den == 0 ? 100u : f.delay_den};
        // The sink sees this frame drawn, before its disposal runs. An error from the sink ends
        // the walk.
        Status taken = take(out);
        if (!taken) return std::move(taken).error();
        ++count;
        // Disposal runs after the sink, so it shapes only the canvas the next frame starts from.
        if (dispose == 1) {
            for (std::uint32_t y = 0; y < f.height; ++y)
                std::memset(&canvas[((std::size_t{f.y} + y) * cw + f.x) * 4], 0, std::size_t{f.width} * 4);
        } else if (dispose == 2) {
            canvas = saved;
        }
    }
    return count;
}

}  // namespace bm::images
