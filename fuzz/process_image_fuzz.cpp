// libFuzzer target for the image upload pipeline, the server's largest surface for untrusted bytes. The first
// input byte chooses what runs: bit 3 set, the whole process_image (kind from bits 0-1, bit 2: the declared type
// matches the format); bit 3 clear, only the decoders with their limits (recognition, header probe, animation
// check, frame collection, still decoding), which is where untrusted bytes are parsed and runs far more inputs per
// second than scaling and encoding every one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "images/internal/pixels.hpp"
#include "images/process_image.hpp"

namespace {

void decode_only(std::string_view bytes) {
    using namespace bm::images;
    const Format format = recognise_format(bytes);
    if (format == Format::unknown || format == Format::other) return;
    if (!probe_header(format, bytes)) return;
    std::uint64_t pixels = 0;
    std::size_t frames = 0;
    const FrameSink take = [&](const FrameView& f) -> bm::Status {
        pixels += static_cast<std::uint64_t>(f.image.width) * static_cast<std::uint64_t>(f.image.height);
        if (++frames > 200 || pixels > 32000000) return bm::Failure("limit");
        return bm::success();
    };
    bm::Result<bool> animated = is_animated(format, bytes);
    if (animated && *animated) (void)collect_frames(format, bytes, take);
    else (void)decode_still(format, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 8) == 0) {
        decode_only(bytes);
        return 0;
    }
    static constexpr std::string_view kKinds[] = {"icon", "banner", "emoji", "gif"};
    const std::string_view kind = kKinds[data[0] & 3];
    std::string_view declared;
    if (data[0] & 4) {
        if (bytes.starts_with("\x89PNG")) declared = "image/png";
        else if (bytes.starts_with("\xFF\xD8\xFF")) declared = "image/jpeg";
        else declared = "image/webp";
    }
    (void)bm::process_image(std::move(bytes), kind, declared);
    return 0;
}
