/*
 * Builds in-memory image files for tests: PNG, 16-bit PNG, APNG, JPEG, GIF and WebP byte strings
 * from RGBA Pixels buffers, plus a decoder that reads a WebP back into canvas size, animation
 * flag, frame durations and composited frames. Encoding goes through libpng, TurboJPEG, giflib and
 * libwebp's encoder and mux, while some outputs are assembled byte by byte with big-endian chunk
 * helpers whose CRCs come from zlib. Pixels rows are tightly packed RGBA, four bytes per pixel,
 * and every encoder reads them at that stride. Metadata variants reuse the plain encoders and
 * splice extra chunks into their output.
 */
#include "image_fixtures.hpp"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace bm::fixtures {

namespace {

// Writes v most significant byte first by shifting 24, 16, 8, then 0, so 0x0102 becomes the bytes
// 00 00 01 02.
void put_be32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
void put_be16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}
// Appends a PNG-style chunk: length of data only, then type plus data, then a CRC over type plus
// data but not the length; an empty IEND therefore takes 12 bytes.
void put_chunk(std::string& out, const std::string& type, const std::string& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = type + data;
    out += body;
    put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                   static_cast<uInt>(body.size()))));
}
// Reads four big-endian bytes starting at p; the caller must keep p + 4 within s.
std::uint32_t be32(const std::string& s, std::size_t p) {
    return (std::uint32_t(std::uint8_t(s[p])) << 24) | (std::uint32_t(std::uint8_t(s[p + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[p + 2])) << 8) | std::uint8_t(s[p + 3]);
}

// libpng output callback that appends each written block to the std::string passed as the io
// pointer.
void write_to_string(png_structp png, png_bytep data, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void flush_nothing(png_structp) {}

// raw must hold h rows of w * bpp bytes each, already in the layout that color_type and depth
// imply; rows are handed to libpng one at a time.
std::string write_png(int w, int h, int color_type, int depth, const std::vector<std::uint8_t>& raw, int bpp) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp back here, so any failure in the calls below frees both
    // structs and turns into an exception.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("png write failed");
    }
    png_set_write_fn(png, &out, write_to_string, flush_nothing);
    png_set_IHDR(png, info, w, h, depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y)
        png_write_row(png, const_cast<png_bytep>(&raw[static_cast<std::size_t>(y) * w * bpp]));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

// Red ramps from 0 to 255 across x, green down y, and blue is a checkerboard of 8 by 8 cells; seed
// shifts only one checker colour.
Pixels pattern(int w, int h, std::uint32_t seed) {
    Pixels p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* q = &p.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            // max(1, w - 1) avoids dividing by zero for a one-pixel-wide image; with w = 16, x = 8
            // gives 8 * 255 / 15 = 136.
            q[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, w - 1));
            q[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1));
            // The conditional binds first, so odd cells get 200 and even cells get 40 + seed * 30,
            // which wraps modulo 256 (seed 8 gives 24).
            q[2] = static_cast<std::uint8_t>((((x / 8) + (y / 8)) % 2) ? 200 : 40 + seed * 30);
            q[3] = 255;
        }
    return p;
}

Pixels solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    Pixels p{w, h, {}};
    // Appends one RGBA quadruple per pixel, so the buffer grows to w * h * 4 bytes.
    for (int i = 0; i < w * h; ++i) p.rgba.insert(p.rgba.end(), {r, g, b, a});
    return p;
}

std::string png(const Pixels& image) {
    return write_png(image.width, image.height, PNG_COLOR_TYPE_RGBA, 8, image.rgba, 4);
}

// Widens each 8-bit sample by repeating it as high and low byte, so 200 becomes 0xC8C8 = 51400; in
// grey mode only the first channel, red, of each pixel is kept.
std::string png16(const Pixels& image, bool grey) {
    const int channels = grey ? 1 : 4;
    std::vector<std::uint8_t> raw;
    for (std::size_t i = 0; i < image.rgba.size(); i += 4)
        for (int c = 0; c < channels; ++c) {
            raw.push_back(image.rgba[i + c]);
            raw.push_back(image.rgba[i + c]);
        }
    return write_png(image.width, image.height, grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGBA, 16, raw,
                     channels * 2);
}

// Writes a complete chunk sequence whose header declares w by h, while the IDAT payload is a fixed
// eight bytes that does not depend on w or h.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
    std::string out("\x89PNG\r\n\x1a\n", 8), ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    put_chunk(out, "IHDR", ihdr);
    put_chunk(out, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    put_chunk(out, "IEND", "");
    return out;
}

// Frames become fcTL chunks followed by image data, either the plain IDAT for frame 0 when
// default_is_first is true, or sequence-numbered fdAT chunks otherwise.
std::string apng(int canvas_w, int canvas_h, const std::vector<ApngFrame>& frames, bool default_is_first) {
    std::string out("\x89PNG\r\n\x1a\n", 8), ihdr;
    put_be32(ihdr, static_cast<std::uint32_t>(canvas_w));
    put_be32(ihdr, static_cast<std::uint32_t>(canvas_h));
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    put_chunk(out, "IHDR", ihdr);
    std::string actl;
    // The frame count written here is frames.size(), so it always matches the number of fcTL
    // chunks emitted below.
    put_be32(actl, static_cast<std::uint32_t>(frames.size()));
    put_be32(actl, 0);
    put_chunk(out, "acTL", actl);
    // One counter numbers both fcTL and fdAT chunks in the order they are written, so they form a
    // single increasing sequence starting at 0.
    std::uint32_t sequence = 0;
    // Encodes the frame as an ordinary 8-bit RGBA PNG and concatenates the data of its IDAT
    // chunks, which is only valid because IHDR above uses the same format.
    auto idat_of = [](const Pixels& p) {
        const std::string file = png(p);
        std::string data;
        // Walks chunks from offset 8, past the signature; each chunk occupies 12 + len bytes
        // (length, type, CRC plus data).
        for (std::size_t q = 8; q + 12 <= file.size();) {
            const std::uint32_t len = be32(file, q);
            if (file.compare(q + 4, 4, "IDAT") == 0) data += file.substr(q + 8, len);
            q += 12 + len;
        }
        return data;
    };
    // When frame 0 is not the default image, a canvas-sized solid IDAT is emitted before any fcTL,
    // so it is not part of the animation.
    if (!default_is_first) put_chunk(out, "IDAT", idat_of(solid(canvas_w, canvas_h, 9, 9, 9)));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const ApngFrame& f = frames[i];
        std::string fctl;
        put_be32(fctl, sequence++);
        put_be32(fctl, static_cast<std::uint32_t>(f.image.width));
        put_be32(fctl, static_cast<std::uint32_t>(f.image.height));
        put_be32(fctl, f.x);
        put_be32(fctl, f.y);
        put_be16(fctl, f.delay_num);
        put_be16(fctl, f.delay_den);
        fctl.push_back(static_cast<char>(f.dispose));
        fctl.push_back(static_cast<char>(f.blend));
        put_chunk(out, "fcTL", fctl);
        // Only this branch uses IDAT; every other frame prefixes its data with its own sequence
        // number inside fdAT.
        if (i == 0 && default_is_first) {
            put_chunk(out, "IDAT", idat_of(f.image));
        } else {
            std::string fdat;
            put_be32(fdat, sequence++);
            put_chunk(out, "fdAT", fdat + idat_of(f.image));
        }
    }
    put_chunk(out, "IEND", "");
    return out;
}

// The orientation Exif block is added only when orientation is positive; otherwise the TurboJPEG
// output is returned unchanged.
std::string jpeg(const Pixels& image, int orientation, int quality) {
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // A pitch of 0 tells TurboJPEG the rows are tightly packed at width * 4 bytes; TJSAMP_444
    // keeps chroma at full resolution.
    if (tjCompress2(tj, image.rgba.data(), image.width, 0, image.height, TJPF_RGBA, &buf, &size, TJSAMP_444,
                    quality, 0) != 0)
        throw std::runtime_error("jpeg encode failed");
    std::string out(reinterpret_cast<const char*>(buf), size);
    tjFree(buf);
    tjDestroy(tj);
    if (orientation > 0) {
        const std::string tiff = exif_tiff(orientation);
        std::string app1("\xFF\xE1", 2);
        const std::string payload = std::string("Exif\0\0", 6) + tiff;
        // The APP1 length field counts itself, hence payload size plus 2.
        put_be16(app1, static_cast<std::uint16_t>(payload.size() + 2));
        // Inserted at offset 2, directly after the two-byte start-of-image marker, so the Exif
        // segment comes before everything TurboJPEG wrote.
        out.insert(2, app1 + payload);
    }
    return out;
}

// Produces a big-endian TIFF block with one directory holding one entry, whose 16-bit value is
// orientation padded to four bytes, followed by a zero next-directory offset.
std::string exif_tiff(int orientation) {
    std::string tiff("MM\0*", 4);
    // The directory starts at offset 8, directly after the eight-byte header written above.
    put_be32(tiff, 8);
    put_be16(tiff, 1);
    put_be16(tiff, 0x0112);
    put_be16(tiff, 3);
    put_be32(tiff, 1);
    put_be16(tiff, static_cast<std::uint16_t>(orientation));
    put_be16(tiff, 0);
    put_be32(tiff, 0);
    return tiff;
}

// Offset 33 is the eight-byte signature plus the IHDR chunk of 12 framing bytes and 13 data bytes.
std::string png_with_exif(const Pixels& image, int orientation) {
    const std::string plain = png(image);
    std::string exif;
    put_chunk(exif, "eXIf", exif_tiff(orientation));
    return plain.substr(0, 33) + exif + plain.substr(33);  // right after the header chunk
}

// Starts from a lossless still, then lets the WebP mux add an EXIF chunk and reassemble the
// container; the copy_data flag 1 makes the mux hold its own copies of the inputs.
std::string webp_with_exif(const Pixels& image, int orientation) {
    const std::string still = webp_lossless(image);
    WebPData in{reinterpret_cast<const uint8_t*>(still.data()), still.size()};
    WebPMux* mux = WebPMuxCreate(&in, 1);
    const std::string tiff = exif_tiff(orientation);
    WebPData chunk{reinterpret_cast<const uint8_t*>(tiff.data()), tiff.size()};
    WebPMuxSetChunk(mux, "EXIF", &chunk, 1);
    WebPData out;
    WebPDataInit(&out);
    WebPMuxAssemble(mux, &out);
    std::string bytes(reinterpret_cast<const char*>(out.bytes), out.size);
    WebPDataClear(&out);
    WebPMuxDelete(mux);
    return bytes;
}

namespace {
// giflib output callback that appends to the std::string stored as UserData and reports all n
// bytes written.
int write_gif(GifFileType* gif, const GifByteType* data, int n) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    return n;
}
}  // namespace

// Every frame indexes the same four-colour global map; frames pass nullptr as their local map and
// use it.
std::string gif(int screen_w, int screen_h, const std::vector<GifFrame>& frames) {
    std::string out;
    int err = 0;
    GifFileType* g = EGifOpen(&out, write_gif, &err);
    GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colors);
    EGifSetGifVersion(g, true);
    if (EGifPutScreenDesc(g, screen_w, screen_h, 2, 0, map) == GIF_ERROR) throw std::runtime_error("gif screen");
    GifFreeMapObject(map);
    // The application extension that sets looping is written only for multi-frame output, so a
    // single frame gives a plain still GIF.
    if (frames.size() > 1) {
        static const char kLoop[] = "NETSCAPE2.0";
        const unsigned char sub[3] = {1, 0, 0};
        EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE);
        EGifPutExtensionBlock(g, 11, kLoop);
        EGifPutExtensionBlock(g, 3, sub);
        EGifPutExtensionTrailer(g);
    }
    for (const GifFrame& f : frames) {
        // Each frame gets its own graphics control extension carrying disposal, delay in
        // centiseconds and transparent index.
        GraphicsControlBlock gcb{f.disposal, false, f.delay_cs, f.transparent};
        GifByteType ext[4];
        const size_t n = EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
        if (EGifPutImageDesc(g, f.left, f.top, f.width, f.height, f.interlace, nullptr) == GIF_ERROR)
            throw std::runtime_error("gif image");
        // f.indices must hold width * height indices in top-down row order; each row is copied out
        // before being handed to giflib.
        std::vector<GifPixelType> line(static_cast<std::size_t>(f.width));
        auto put_row = [&](int y) {
            std::memcpy(line.data(), &f.indices[static_cast<std::size_t>(y) * f.width], line.size());
            EGifPutLine(g, line.data(), f.width);
        };
        // Interlaced images must be written in the four-pass row order; for height 10 rows go out
        // as 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
        if (f.interlace) {
            static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int y = kStart[pass]; y < f.height; y += kStep[pass]) put_row(y);
        } else {
            for (int y = 0; y < f.height; ++y) put_row(y);
        }
    }
    EGifCloseFile(g, &err);
    return out;
}

// Builds an uninterlaced frame at the origin where every pixel uses the same colour index.
GifFrame gif_fill(int w, int h, std::uint8_t index, int delay_cs) {
    GifFrame f;
    f.width = w;
    f.height = h;
    f.indices.assign(static_cast<std::size_t>(w) * h, index);
    f.delay_cs = delay_cs;
    return f;
}

std::string gif_animation(int w, int h, int count, int delay_cs) {
    std::vector<GifFrame> frames;
    for (int i = 0; i < count; ++i) {
        GifFrame f;
        f.width = w;
        f.height = h;
        f.delay_cs = delay_cs;
        f.indices.resize(static_cast<std::size_t>(w) * h);
        // Diagonal 16-pixel bands cycle through the four map colours, and each later frame shifts
        // them 7 pixels in x, so consecutive frames differ.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                f.indices[static_cast<std::size_t>(y) * w + x] =
                    static_cast<std::uint8_t>(((x + i * 7) / 16 + (y / 16)) % 4);
        frames.push_back(std::move(f));
    }
    return gif(w, h, frames);
}

std::string webp_lossless(const Pixels& image) {
    uint8_t* out = nullptr;
    // The row stride is width * 4, matching the tight RGBA layout of Pixels.
    const size_t n = WebPEncodeLosslessRGBA(image.rgba.data(), image.width, image.height, image.width * 4, &out);
    std::string bytes(reinterpret_cast<const char*>(out), n);
    WebPFree(out);
    return bytes;
}

// Every frame is placed at 0,0 and the canvas is the largest width and largest height among the
// frames.
std::string webp_animation(const std::vector<WebpFrame>& frames) {
    std::vector<PlacedWebpFrame> placed;
    int w = 0, h = 0;
    for (const WebpFrame& f : frames) {
        placed.push_back({webp_lossless(f.image), 0, 0, f.duration_ms});
        w = std::max(w, f.image.width);
        h = std::max(h, f.image.height);
    }
    return webp_on_canvas(w, h, placed);
}

// Writes a lossless WebP by hand for one flat colour: fields are packed into a bit stream, then
// wrapped in a RIFF container with a single VP8L chunk.
std::string webp_flat(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::string bits;
    std::uint64_t acc = 0;
    int n = 0;
    // acc holds n pending bits; each value is ORed in above them and whole bytes are flushed low
    // byte first, so put(0x2F, 8) emits one byte at once.
    auto put = [&](std::uint32_t v, int count) {  // least significant bit first
        acc |= std::uint64_t{v} << n;
        n += count;
        for (; n >= 8; n -= 8, acc >>= 8) bits.push_back(static_cast<char>(acc & 0xFF));
    };
    put(0x2F, 8);
    // Width and height are stored minus one in 14 bits each, so 16 by 16 is written as 15 and 15.
    put(static_cast<std::uint32_t>(width - 1), 14);
    put(static_cast<std::uint32_t>(height - 1), 14);
    put(0, 1);  // no alpha
    put(0, 3);  // version
    put(0, 1);  // no transform
    put(0, 1);  // no colour cache
    put(0, 1);  // one group of prefix codes
    // Green, red, blue, alpha, distance: each a simple code of one 8-bit symbol.
    for (std::uint32_t symbol : {std::uint32_t{g}, std::uint32_t{r}, std::uint32_t{b}, 255u, 0u}) {
        put(1, 1);
        put(0, 1);
        put(1, 1);
        put(symbol, 8);
    }
    put(0, 7);
    bits.append(4, '\0');
    // RIFF chunk data must have even size, so an odd stream gets one zero pad byte, which the
    // chunk size below also counts.
    if (bits.size() % 2) bits.push_back('\0');
    std::string out = "RIFF";
    auto le32 = [&](std::uint32_t v) {
        for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>(v >> s));
    };
    // The RIFF size covers the four-byte WEBP tag plus the eight-byte VP8L chunk header plus the
    // stream, hence 12 + bits.size().
    le32(static_cast<std::uint32_t>(12 + bits.size()));
    out += "WEBPVP8L";
    le32(static_cast<std::uint32_t>(bits.size()));
    return out + bits;
}

// Each placed frame must already be a complete WebP file; the mux wraps each as an animation frame
// at its offset with no disposal and no blending.
std::string webp_on_canvas(int canvas_w, int canvas_h, const std::vector<PlacedWebpFrame>& frames) {
    WebPMux* mux = WebPMuxNew();
    for (const PlacedWebpFrame& f : frames) {
        WebPMuxFrameInfo info{};
        info.bitstream = {reinterpret_cast<const uint8_t*>(f.webp.data()), f.webp.size()};
        info.x_offset = f.x;
        info.y_offset = f.y;
        info.duration = f.duration_ms;
        info.id = WEBP_CHUNK_ANMF;
        info.dispose_method = WEBP_MUX_DISPOSE_NONE;
        info.blend_method = WEBP_MUX_NO_BLEND;
        if (WebPMuxPushFrame(mux, &info, 1) != WEBP_MUX_OK) throw std::runtime_error("mux frame");
    }
    // Sets the background colour and a loop count of zero for the assembled animation.
    WebPMuxAnimParams params{0xFFFFFFFF, 0};
    WebPMuxSetAnimationParams(mux, &params);
    if (WebPMuxSetCanvasSize(mux, canvas_w, canvas_h) != WEBP_MUX_OK) throw std::runtime_error("mux canvas");
    WebPData data;
    WebPDataInit(&data);
    if (WebPMuxAssemble(mux, &data) != WEBP_MUX_OK) throw std::runtime_error("mux assemble");
    std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
    WebPDataClear(&data);
    WebPMuxDelete(mux);
    return out;
}

// Uses two passes over the same bytes: the demuxer supplies canvas size, animation flag and
// per-frame durations, then the animation decoder produces fully composited canvas frames.
DecodedWebp decode_webp(const std::string& bytes) {
    DecodedWebp d;
    WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    WebPDemuxer* demux = WebPDemux(&data);
    // On an unparsable file d is returned as default-constructed, without setting ok.
    if (!demux) return d;
    d.width = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH));
    d.height = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT));
    d.animated = (WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) != 0;
    WebPIterator it;
    // Demuxer frame numbers start at 1; the iterator walks every frame, so a still image yields
    // one duration.
    if (WebPDemuxGetFrame(demux, 1, &it)) {
        do d.durations.push_back(it.duration);
        while (WebPDemuxNextFrame(&it));
        WebPDemuxReleaseIterator(&it);
    }
    WebPDemuxDelete(demux);
    WebPAnimDecoderOptions o;
    WebPAnimDecoderOptionsInit(&o);
    o.color_mode = MODE_RGBA;
    // A decoder failure here returns the size and durations already filled in but leaves ok unset.
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &o);
    if (!dec) return d;
    while (WebPAnimDecoderHasMoreFrames(dec)) {
        uint8_t* buf = nullptr;
        int ts = 0;
        if (!WebPAnimDecoderGetNext(dec, &buf, &ts)) break;
        // Each decoded frame is a full canvas of width * height * 4 bytes, copied because the
        // decoder reuses its buffer on the next call.
        d.frames.push_back(Pixels{d.width, d.height,
                                  std::vector<std::uint8_t>(buf, buf + static_cast<std::size_t>(d.width) * d.height * 4)});
    }
    WebPAnimDecoderDelete(dec);
    // ok is set even if GetNext stopped early, so frames can be shorter than durations.
    d.ok = true;
    return d;
}

}  // namespace bm::fixtures
