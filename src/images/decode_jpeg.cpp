// JPEG through TurboJPEG, and the EXIF orientation through libexif.
#include <libexif/exif-data.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <string>

#include "images/internal/decoders.hpp"

namespace bm::images {

int exif_orientation(std::string_view exif) {
    static constexpr std::string_view kPrefix("Exif\0\0", 6);
    std::string block;
    if (exif.substr(0, 6) != kPrefix) block.assign(kPrefix);
    block.append(exif);
    if (block.size() > 0xFFFF + kPrefix.size()) return 1;
    ExifData* ed = exif_data_new_from_data(reinterpret_cast<const unsigned char*>(block.data()),
                                           static_cast<unsigned>(block.size()));
    if (!ed) return 1;
    int o = 1;
    if (ExifEntry* e = exif_data_get_entry(ed, EXIF_TAG_ORIENTATION)) {
        if (e->format == EXIF_FORMAT_SHORT && e->components >= 1 && e->size >= 2)
            o = exif_get_short(e->data, exif_data_get_byte_order(ed));
    }
    exif_data_unref(ed);
    return (o >= 1 && o <= 8) ? o : 1;
}

namespace {

// Pixels times scans a progressive file may ask to be decoded: ten scans of 200 megapixels, or 160 scans of the
// largest progressive colour image the allocation budget allows. Real encoders write about ten scans.
constexpr std::uint64_t kProgressiveWork = std::uint64_t{1} << 31;

struct TjHandle {
    tjhandle h = tjInitDecompress();
    ~TjHandle() {
        if (h) tjDestroy(h);
    }
};

struct JpegHead {
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
};

Result<JpegHead> read_head(tjhandle tj, std::string_view bytes) {
    JpegHead head;
    if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<unsigned long>(bytes.size()), &head.width, &head.height, &head.subsampling,
                            &head.colorspace) != 0)
        return Failure(std::string("JPEG decoding failed: ") + tjGetErrorStr2(tj));
    return head;
}

// The APP1 "Exif" segment's orientation; markers are walked up to the start of the scan.
int jpeg_orientation(std::string_view in) {
    const auto* u = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t i = 2;
    while (i + 4 <= in.size() && u[i] == 0xFF) {
        const unsigned marker = u[i + 1];
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break;
        const std::size_t len = static_cast<std::size_t>(u[i + 2] << 8 | u[i + 3]);
        if (len < 2 || i + 2 + len > in.size()) break;
        if (marker == 0xE1 && len >= 8 && in.substr(i + 4, 6) == std::string_view("Exif\0\0", 6))
            return exif_orientation(in.substr(i + 4, len - 2));
        i += 2 + len;
    }
    return 1;
}

// Whether the frame header says progressive, and how many scans the file holds: the segments are walked by their
// lengths, the entropy-coded data after each scan header byte by byte up to the next marker.
struct JpegScans {
    bool progressive = false;
    std::uint64_t scans = 0;
};
JpegScans jpeg_scans(std::string_view in) {
    const auto* u = reinterpret_cast<const unsigned char*>(in.data());
    JpegScans found;
    std::size_t i = 2;
    while (i + 4 <= in.size()) {
        if (u[i] != 0xFF) {  // scan data
            ++i;
            continue;
        }
        const unsigned marker = u[i + 1];
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        // A stuffed zero, a restart marker or TEM: no length follows.
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2;
            continue;
        }
        if (marker == 0xD9) break;
        if (marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE) found.progressive = true;
        if (marker == 0xDA) ++found.scans;
        const std::size_t len = static_cast<std::size_t>(u[i + 2] << 8 | u[i + 3]);
        if (len < 2) break;
        i += 2 + len;
    }
    return found;
}

// The library only warns when the entropy-coded data ends or breaks off before the last scanline, and fills the
// rest with grey: a few hundred bytes would pass for a picture of any size. Such a file is refused like any other
// corrupt one; stray bytes before a marker (which some cameras write) lose nothing and are still taken.
bool scanlines_missing(std::string_view warning) {
    if (warning.starts_with("Premature end of JPEG file")) return true;
    return warning.starts_with("Corrupt JPEG data") && warning.find("extraneous bytes") == std::string_view::npos;
}

}  // namespace

Result<Size> jpeg_header(std::string_view bytes) {
    TjHandle tj;
    if (!tj.h) return Failure("JPEG decoder unavailable");
    Result<JpegHead> head = read_head(tj.h, bytes);
    if (!head) return std::move(head).error();
    return Size{head->width, head->height};
}

Result<Still> jpeg_still(std::string_view bytes) {
    TjHandle tj;
    if (!tj.h) return Failure("JPEG decoder unavailable");
    Result<JpegHead> head = read_head(tj.h, bytes);
    if (!head) return std::move(head).error();
    const int w = head->width, h = head->height;
    if (w <= 0 || h <= 0 || w > kDecoderMaxSide || h > kDecoderMaxSide) return Failure(std::string(kDecoderLimit));
    const std::uint64_t pixels = std::uint64_t(w) * std::uint64_t(h);
    const bool cmyk = head->colorspace == TJCS_CMYK || head->colorspace == TJCS_YCCK;
    const int components = head->colorspace == TJCS_GRAY ? 1 : cmyk ? 4 : 3;
    std::uint64_t budget = pixels * 4;
    const JpegScans scans = jpeg_scans(bytes);
    if (scans.progressive) budget += pixels * 2 * components;  // 16-bit coefficients per component
    if (budget > kDecoderBudgetBytes) return Failure(std::string(kDecoderLimit));
    // Every scan of a progressive file passes over all the image's coefficients, in one call that cannot stop
    // part-way: bound that work (about a second and a half here) so the job ends near its wait.
    if (scans.progressive && scans.scans * pixels > kProgressiveWork) return Failure(std::string(kDecoderLimit));
    Still out{Rgba{w, h, std::vector<std::uint8_t>(pixels * 4)}, jpeg_orientation(bytes)};
    // CMYK files cannot be turned into RGBA by the library: take the ink values and convert them here (Adobe
    // writes them inverted, which is what nearly every CMYK JPEG in the wild carries).
    const int rc = tjDecompress2(tj.h, reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<unsigned long>(bytes.size()), out.image.pixels.data(), w, 0, h,
                                 cmyk ? TJPF_CMYK : TJPF_RGBA, TJFLAG_LIMITSCANS);
    if (rc != 0) {
        const bool fatal = tjGetErrorCode(tj.h) == TJERR_FATAL;
        const std::string why = tjGetErrorStr2(tj.h);
        if (fatal || scanlines_missing(why)) return Failure("JPEG decoding failed: " + why);
    }
    if (cmyk) {
        for (std::size_t i = 0; i < out.image.pixels.size(); i += 4) {
            std::uint8_t* p = &out.image.pixels[i];
            const unsigned k = p[3];
            p[0] = static_cast<std::uint8_t>(p[0] * k / 255);
            p[1] = static_cast<std::uint8_t>(p[1] * k / 255);
            p[2] = static_cast<std::uint8_t>(p[2] * k / 255);
            p[3] = 255;
        }
    }
    return out;
}

}  // namespace bm::images
