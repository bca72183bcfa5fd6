/*
 * Holds the per-back-end table and the fixed probe order behind the functions declared in
 * encoder_backend.h. info reads BACKENDS by the enumeration's numeric value, so codec_of and
 * to_string come from that back end's row. probe_candidates walks PROBE_ORDER and keeps each back
 * end whose codec the client accepts.
 */
#include "codec/encoder_backend.h"

#include <algorithm>

namespace zephrane::codec {
namespace {

using enum PixelFormat;
using B = EncoderBackend;

// Indexed by the enumeration's value.
constexpr std::array<BackendInfo, BACKEND_COUNT> BACKENDS{{
    {"av1_qsv", VideoCodec::Av1, Nv12, "Intel QSV (av1_qsv)"},
    {"av1_nvenc", VideoCodec::Av1, Nv12, "NVIDIA NVENC (av1_nvenc)"},
    {"av1_amf", VideoCodec::Av1, Nv12, "AMD AMF (av1_amf)"},
    {"av1_vaapi", VideoCodec::Av1, Nv12, "VA-API (av1_vaapi)"},
    {"libsvtav1", VideoCodec::Av1, Yuv420p, "SVT-AV1 (libsvtav1, software)"},
    {"vp9_vaapi", VideoCodec::Vp9, Nv12, "VA-API (vp9_vaapi)"},
    {"vp9_v4l2m2m", VideoCodec::Vp9, Yuv420p, "v4l2m2m (vp9_v4l2m2m)"},
    {"libvpx-vp9", VideoCodec::Vp9, Yuv420p, "SVT-VP9 (libvpx-vp9, software)"},
    {"vp8_v4l2m2m", VideoCodec::Vp8, Nv12, "v4l2m2m (vp8_v4l2m2m)"},
    {"libvpx", VideoCodec::Vp8, Yuv420p, "libvpx (vp8, software)"},
    {"hevc_qsv", VideoCodec::H265, Nv12, "Intel QSV (hevc_qsv)"},
    {"hevc_nvenc", VideoCodec::H265, Nv12, "NVIDIA NVENC (hevc_nvenc)"},
    {"hevc_amf", VideoCodec::H265, Nv12, "AMD AMF (hevc_amf)"},
    {"hevc_vaapi", VideoCodec::H265, Nv12, "VA-API (hevc_vaapi)"},
    {"hevc_v4l2m2m", VideoCodec::H265, Nv12, "v4l2m2m (hevc_v4l2m2m)"},
    {"libx265", VideoCodec::H265, Yuv420p, "libx265 (software)"},
    {"h264_qsv", VideoCodec::H264, Nv12, "Intel QSV (h264_qsv)"},
    {"h264_nvenc", VideoCodec::H264, Nv12, "NVIDIA NVENC (h264_nvenc)"},
    {"h264_amf", VideoCodec::H264, Nv12, "AMD AMF (h264_amf)"},
    {"h264_vaapi", VideoCodec::H264, Nv12, "VA-API (h264_vaapi)"},
    {"h264_v4l2m2m", VideoCodec::H264, Nv12, "v4l2m2m (h264_v4l2m2m)"},
    {"libx264", VideoCodec::H264, Yuv420p, "libx264 (software)"},
}};

// A separate order from the table's: the 17 hardware back ends come before the 5 software ones, so
// every hardware encoder of an accepted codec is listed before any software one.
constexpr std::array<EncoderBackend, BACKEND_COUNT> PROBE_ORDER{
    // Hardware.
    B::Av1Qsv, B::Av1Nvenc, B::Av1Amf, B::Av1Vaapi,
    B::Vp9Vaapi, B::Vp9V4l2m2m,
    B::Vp8V4l2m2m,
    B::HevcQsv, B::HevcNvenc, B::HevcAmf, B::HevcVaapi, B::HevcV4l2m2m,
    B::H264Qsv, B::H264Nvenc, B::H264Amf, B::H264Vaapi, B::H264V4l2m2m,
    // Software.
    B::SvtAv1, B::LibvpxVp9, B::LibvpxVp8, B::Libx265, B::Libx264,
};

}  // namespace

// Any value other than Nv12 prints as YUV420P.
std::string_view to_string(PixelFormat format) {
    return format == Nv12 ? "NV12" : "YUV420P";
}

// Relies on the table rows following the enumeration order; e.g. Libx264 has value 21 and so reads
// the last row.
const BackendInfo& info(EncoderBackend backend) {
    return BACKENDS[static_cast<std::size_t>(backend)];
}

// A fixed-extent span over the constexpr array, valid for the whole run of the program.
std::span<const EncoderBackend, BACKEND_COUNT> probe_order() { return PROBE_ORDER; }

// The five software back ends are listed by hand here, separately from the table; adding a
// software encoder means adding it in both places.
bool is_software(EncoderBackend backend) {
    return backend == B::SvtAv1 || backend == B::LibvpxVp9 || backend == B::LibvpxVp8 || backend == B::Libx265 ||
           backend == B::Libx264;
}

// The result keeps PROBE_ORDER's order, not the order of codecs. E.g. codecs {H264, Av1} gives the
// four AV1 hardware back ends, the five H.264 hardware ones, then libsvtav1 and libx264. A codec
// listed twice changes nothing, because each back end is visited once.
std::vector<EncoderBackend> probe_candidates(std::span<const VideoCodec> codecs) {
    std::vector<EncoderBackend> candidates;
    for (EncoderBackend backend : PROBE_ORDER) {
        // An empty span matches every back end, so all 22 are returned.
        if (codecs.empty() || std::ranges::find(codecs, codec_of(backend)) != codecs.end()) {
            candidates.push_back(backend);
        }
    }
    return candidates;
}

}  // namespace zephrane::codec
