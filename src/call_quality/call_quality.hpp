#pragma once
// Quality settings of a call room: the audio bit rate and the camera and screen-sharing video layers.
// The server never applies them; it keeps them with the room and guards what is stored.
#include <cstdint>

#include "common/failure.hpp"
#include "common/json.hpp"

namespace bm {

struct VideoLayer {
    std::uint64_t height = 0;
    std::uint64_t fps = 0;
    std::uint64_t bitrate = 0;
    bool operator==(const VideoLayer&) const = default;
};

struct CallQuality {
    std::uint64_t audio_bitrate = 0;
    VideoLayer camera;
    VideoLayer screen;
    bool operator==(const CallQuality&) const = default;
};

// The stored forms: {"bitrate","fps","height"} and {"audioBitrate","camera","screen"}, numbers as unsigned
// integers so a stored record compares equal to a freshly validated one.
void to_json(Json& out, const VideoLayer& layer);
void to_json(Json& out, const CallQuality& quality);

// What a call room without stored settings uses.
CallQuality default_call_quality();

// Turns a client's value (any JSON, null for an absent key) into a clean record, or fails with
// "Invalid call quality: {}" naming the first bad field (audioBitrate, height, fps or bitrate). Unknown keys
// are dropped.
Result<CallQuality> validate_call_quality(const Json& input);
Result<VideoLayer> validate_video_layer(const Json& input);

}  // namespace bm
