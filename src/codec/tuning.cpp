#include "codec/tuning.h"

#include <fmt/format.h>

namespace zephrane::codec {
namespace {

using B = EncoderBackend;

std::string given_or(const std::optional<std::string>& given, std::string_view fallback) {
    return given ? *given : std::string(fallback);
}

std::string crf_or(const std::optional<std::uint8_t>& given, int fallback) {
    return std::to_string(given ? int{*given} : fallback);
}

Tuning qsv(const EncoderConfig& config, std::string_view label, bool low_delay_brc) {
    std::string preset = given_or(config.preset, "veryfast");
    Tuning t;
    t.options = {{"preset", preset}, {"look_ahead", "0"}, {"async_depth", "1"}};
    if (low_delay_brc) t.options.emplace_back("low_delay_brc", "1");
    t.zero_max_b_frames = true;
    t.log_line = fmt::format("{} tuning: preset={}", label, preset);
    return t;
}

Tuning nvenc(const EncoderConfig& config, std::string_view label) {
    std::string preset = given_or(config.preset, "p1");
    Tuning t;
    t.options = {{"preset", preset}, {"tune", "ull"}, {"rc", "cbr"}};
    t.log_line = fmt::format("{} tuning: preset={}", label, preset);
    return t;
}

// The x264/x265 presets alone keep a look-ahead and B-frames, so the first packet would come
// out only after dozens of frames (38 at 1280x720, over half a second). The zero-latency tune
// makes every frame come out as it goes in.
Tuning x26x(const EncoderConfig& config, std::string_view label) {
    std::string preset = given_or(config.preset, "fast");
    std::string crf = crf_or(config.crf, 23);
    Tuning t;
    t.options = {{"preset", preset}, {"crf", crf}, {"tune", "zerolatency"}};
    t.log_line = fmt::format("{} tuning: preset={} crf={} tune=zerolatency", label, preset, crf);
    return t;
}

// libvpx knows no `preset` (FFmpeg drops it unused); its speed is `cpu-used` and its latency is
// `deadline` plus `lag-in-frames`. Left at its defaults VP9 holds 25 frames and encodes
// 1920x1080 at about 10 frames per second; in real-time mode it holds none.
Tuning libvpx_vp9(const EncoderConfig& config) {
    std::string preset = given_or(config.preset, "8");
    std::string crf = crf_or(config.crf, 35);
    Tuning t;
    t.set_bitrate = false;
    t.options = {{"preset", preset},         {"crf", crf},      {"deadline", "realtime"},
                 {"cpu-used", "8"},          {"lag-in-frames", "0"}};
    t.zero_max_b_frames = true;
    t.log_line = fmt::format(
        "SVT-VP9 tuning: preset={} crf={} deadline=realtime cpu-used=8 lag-in-frames=0", preset,
        crf);
    return t;
}

// Low delay: prediction structure 1 (only earlier pictures are referenced) and no look-ahead.
// SVT-AV1 1.4 still keeps a few pictures in its pipeline before the first packet (it forces
// three hierarchical levels in this mode), which the probe's trial measures.
Tuning svt_av1(const EncoderConfig& config) {
    std::string preset = given_or(config.preset, "10");
    std::string crf = crf_or(config.crf, 35);
    std::string params = "pred-struct=1:lookahead=0";
    if (config.extra_params && !config.extra_params->empty()) {
        params += ":" + *config.extra_params;
    }
    Tuning t;
    t.set_bitrate = false;
    t.options = {{"preset", preset}, {"crf", crf}, {"svtav1-params", params}};
    t.zero_max_b_frames = true;
    t.log_line =
        fmt::format("SVT-AV1 tuning: preset={} crf={} svtav1-params={}", preset, crf, params);
    return t;
}

}  // namespace

Tuning tuning_for(EncoderBackend backend, const EncoderConfig& config) {
    switch (backend) {
        case B::Av1Qsv:
            return qsv(config, "QSV", true);
        case B::HevcQsv:
            return qsv(config, "QSV HEVC", false);
        case B::H264Qsv:
            return qsv(config, "QSV H.264", false);
        case B::Av1Nvenc:
            return nvenc(config, "NVENC");
        case B::HevcNvenc:
            return nvenc(config, "NVENC HEVC");
        case B::H264Nvenc:
            return nvenc(config, "NVENC H.264");
        case B::SvtAv1:
            return svt_av1(config);
        case B::LibvpxVp9:
            return libvpx_vp9(config);
        case B::Libx265:
            return x26x(config, "libx265");
        case B::Libx264:
            return x26x(config, "libx264");
        case B::LibvpxVp8: {
            // Same reason as VP9: the default "good" deadline is far too slow for live video
            // (16 against 60 frames per second at 1920x1080).
            Tuning t;
            t.options = {{"deadline", "realtime"}, {"cpu-used", "8"}};
            // One thread. With two on a busy two-core machine VP8's row synchronisation
            // collapses on detailed pictures (5 instead of 25 frames per second at 1280x720),
            // for a gain of 10-20% on plain desktops.
            t.thread_count = 1;
            return t;
        }
        case B::Vp9Vaapi:
        case B::Vp9V4l2m2m:
        case B::Vp8V4l2m2m:
            return Tuning{};
        case B::Av1Amf:
        case B::Av1Vaapi:
        case B::HevcAmf:
        case B::HevcVaapi:
        case B::HevcV4l2m2m:
        case B::H264Amf:
        case B::H264Vaapi:
        case B::H264V4l2m2m: {
            Tuning t;
            if (config.preset) t.options.emplace_back("preset", *config.preset);
            return t;
        }
    }
    return Tuning{};
}

}  // namespace zephrane::codec
