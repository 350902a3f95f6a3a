/*
 * Validates a client's call quality settings into a CallQuality record and writes records back as
 * JSON objects with fixed keys. Each field must be a whole number inside its range. Validation
 * stops at the first field that fails and names it.
 */
#include "call_quality/call_quality.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace bm {
namespace {

Failure invalid_field(std::string_view key) {
    return Failure("Invalid call quality: " + std::string(key));
}

// Only a whole non-negative number passes: 64.0, 6.4e1 and "64" are refused like an out-of-range value.
// (The parser holds numbers written without a sign as unsigned; values built in code may be signed.)
std::optional<std::uint64_t> bounded(const Json& container, std::string_view key, std::uint64_t low,
                                     std::uint64_t high) {
    // non_negative_integer decides which JSON values count as numbers; this adds only the
    // inclusive range, so an fps of 5 or 60 passes and 4 or 61 fails.
    const std::optional<std::uint64_t> number = non_negative_integer(field_or_null(container, key));
    if (!number || *number < low || *number > high) return std::nullopt;
    return number;
}

}  // namespace

void to_json(Json& out, const VideoLayer& layer) {
    out = Json::object();
    out["bitrate"] = layer.bitrate;
    out["fps"] = layer.fps;
    out["height"] = layer.height;
}

void to_json(Json& out, const CallQuality& quality) {
    out = Json::object();
    out["audioBitrate"] = quality.audio_bitrate;
    to_json(out["camera"], quality.camera);
    to_json(out["screen"], quality.screen);
}

CallQuality default_call_quality() {
    // Aggregate order is height, fps, bitrate: the camera is 720 high at 30 fps and bitrate 800,
    // the screen 1080 high at 15 fps and bitrate 1500.
    return CallQuality{64, VideoLayer{720, 30, 800}, VideoLayer{1080, 15, 1500}};
}

Result<VideoLayer> validate_video_layer(const Json& input) {
    const auto height = bounded(input, "height", 240, 2160);
    if (!height) return invalid_field("height");
    const auto fps = bounded(input, "fps", 5, 60);
    if (!fps) return invalid_field("fps");
    const auto bitrate = bounded(input, "bitrate", 100, 12000);
    if (!bitrate) return invalid_field("bitrate");
    return VideoLayer{*height, *fps, *bitrate};
}

Result<CallQuality> validate_call_quality(const Json& input) {
    // The order decides which field is named: audio first, then every camera field, then the
    // screen, so a bad camera height hides a bad screen fps.
    const auto audio = bounded(input, "audioBitrate", 16, 128);
    if (!audio) return invalid_field("audioBitrate");
    auto camera = validate_video_layer(field_or_null(input, "camera"));
    if (!camera) return std::move(camera).error();
    auto screen = validate_video_layer(field_or_null(input, "screen"));
    if (!screen) return std::move(screen).error();
    return CallQuality{*audio, *camera, *screen};
}

}  // namespace bm
