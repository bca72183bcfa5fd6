#pragma once
// The FFmpeg encoders a session's video can be encoded with, and the order they are tried in.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/messages.h"

namespace zephrane::codec {

using protocol::VideoCodec;

// The picture layout fed to an encoder. Hardware encoders take NV12, software ones YUV420P.
enum class PixelFormat : std::uint8_t { Nv12, Yuv420p };

// "NV12" or "YUV420P".
std::string_view to_string(PixelFormat format);

// One back end per FFmpeg encoder name. The order of the values is fixed (it is the table
// order, not the probe order).
enum class EncoderBackend : std::uint8_t {
    Av1Qsv,       // av1_qsv
    Av1Nvenc,     // av1_nvenc
    Av1Amf,       // av1_amf
    Av1Vaapi,     // av1_vaapi
    SvtAv1,       // libsvtav1
    Vp9Vaapi,     // vp9_vaapi
    Vp9V4l2m2m,   // vp9_v4l2m2m
    LibvpxVp9,    // libvpx-vp9
    Vp8V4l2m2m,   // vp8_v4l2m2m
    LibvpxVp8,    // libvpx
    HevcQsv,      // hevc_qsv
    HevcNvenc,    // hevc_nvenc
    HevcAmf,      // hevc_amf
    HevcVaapi,    // hevc_vaapi
    HevcV4l2m2m,  // hevc_v4l2m2m
    Libx265,      // libx265
    H264Qsv,      // h264_qsv
    H264Nvenc,    // h264_nvenc
    H264Amf,      // h264_amf
    H264Vaapi,    // h264_vaapi
    H264V4l2m2m,  // h264_v4l2m2m
    Libx264,      // libx264
};

inline constexpr std::size_t BACKEND_COUNT = 22;

struct BackendInfo {
    std::string_view ffmpeg_name;  // as given to avcodec_find_encoder_by_name
    VideoCodec codec;
    PixelFormat pixel_format;
    std::string_view display;      // how the back end is named in logs
};

const BackendInfo& info(EncoderBackend backend);

// The display text, e.g. "libx264 (software)".
inline std::string_view to_string(EncoderBackend backend) { return info(backend).display; }
inline VideoCodec codec_of(EncoderBackend backend) { return info(backend).codec; }

// One of the encoders that run on the processor (libsvtav1, libvpx-vp9, libvpx, libx265,
// libx264); every other back end needs encoding hardware.
bool is_software(EncoderBackend backend);

// Every back end in probe order: all hardware encoders first, then the software ones; within
// each group AV1, VP9, VP8, H.265, H.264.
std::span<const EncoderBackend, BACKEND_COUNT> probe_order();

// The back ends worth trying for a client that accepts `codecs`, in probe order. An empty
// list accepts every codec. The client's own ordering of the codecs plays no part.
std::vector<EncoderBackend> probe_candidates(std::span<const VideoCodec> codecs);

}  // namespace zephrane::codec

template <>
struct fmt::formatter<zephrane::codec::EncoderBackend> : fmt::formatter<std::string_view> {
    auto format(zephrane::codec::EncoderBackend backend, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(zephrane::codec::to_string(backend), ctx);
    }
};
