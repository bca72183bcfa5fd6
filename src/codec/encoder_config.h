#pragma once
// The settings a video encoder is built from. The session runtime fills them in from the
// client's request and the quality setting; every encoder keeps its own copy.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace zephrane::codec {

struct EncoderConfig {
    std::optional<std::string> preset;        // replaces each back end's default preset
    std::optional<std::string> extra_params;  // appended to svtav1-params (SVT-AV1 only)
    std::uint32_t width = 0;                  // the only frame size the encoder accepts
    std::uint32_t height = 0;
    std::uint32_t frame_rate = 30;            // frames per second; time base is 1/frame_rate
    std::uint32_t bitrate_kbps = 0;
    std::uint32_t keyframe_interval = 30;     // frames per group of pictures
    std::optional<std::uint8_t> crf;          // replaces the crf default of the software encoders
};

// The session's bitrate for a quality setting (1..100): 150 kbit/s per quality step, but
// never below 500 kbit/s. Quality 2 gives 500, 4 gives 600, 100 gives 15000.
constexpr std::uint32_t bitrate_kbps_for_quality(std::uint8_t quality) {
    return std::max<std::uint32_t>(std::uint32_t{quality} * 150u, 500u);
}

}  // namespace zephrane::codec
