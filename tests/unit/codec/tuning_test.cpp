// The back-end table, the probe order, the tuning of each back end, the error texts and the
// bitrate rule: pure data, checked without opening any encoder.
#include <gtest/gtest.h>

#include <set>

#include "codec/encoder.h"

namespace zephrane::codec {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

std::vector<EncoderBackend> backends(std::initializer_list<int> numbers) {
    std::vector<EncoderBackend> result;
    for (int n : numbers) result.push_back(static_cast<EncoderBackend>(n));
    return result;
}

TEST(ProbeOrder, HardwareFirstThenSoftwareEachByCodec) {
    EXPECT_EQ(probe_candidates({}),
              backends({0, 1, 2, 3, 5, 6, 8, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20,
                        4, 7, 9, 15, 21}));
    const std::vector<VideoCodec> h264{VideoCodec::H264};
    EXPECT_EQ(probe_candidates(h264), backends({16, 17, 18, 19, 20, 21}));
    // The client's order of codecs plays no part; AV1 is still tried first.
    const std::vector<VideoCodec> h264_then_av1{VideoCodec::H264, VideoCodec::Av1};
    EXPECT_EQ(probe_candidates(h264_then_av1),
              backends({0, 1, 2, 3, 16, 17, 18, 19, 20, 4, 21}));
    const auto all = VideoCodec::all_preferred();
    EXPECT_EQ(probe_candidates(all), probe_candidates({}));
}

TEST(BackendTable, NamesCodecsFormatsAndDisplayTexts) {
    struct Row {
        EncoderBackend backend;
        std::string_view ffmpeg_name;
        VideoCodec codec;
        PixelFormat format;
        std::string_view display;
    };
    const Row rows[] = {
        {EncoderBackend::Av1Qsv, "av1_qsv", VideoCodec::Av1, PixelFormat::Nv12,
         "Intel QSV (av1_qsv)"},
        {EncoderBackend::SvtAv1, "libsvtav1", VideoCodec::Av1, PixelFormat::Yuv420p,
         "SVT-AV1 (libsvtav1, software)"},
        {EncoderBackend::Vp9V4l2m2m, "vp9_v4l2m2m", VideoCodec::Vp9, PixelFormat::Yuv420p,
         "v4l2m2m (vp9_v4l2m2m)"},
        {EncoderBackend::LibvpxVp9, "libvpx-vp9", VideoCodec::Vp9, PixelFormat::Yuv420p,
         "SVT-VP9 (libvpx-vp9, software)"},
        {EncoderBackend::Vp8V4l2m2m, "vp8_v4l2m2m", VideoCodec::Vp8, PixelFormat::Nv12,
         "v4l2m2m (vp8_v4l2m2m)"},
        {EncoderBackend::LibvpxVp8, "libvpx", VideoCodec::Vp8, PixelFormat::Yuv420p,
         "libvpx (vp8, software)"},
        {EncoderBackend::HevcNvenc, "hevc_nvenc", VideoCodec::H265, PixelFormat::Nv12,
         "NVIDIA NVENC (hevc_nvenc)"},
        {EncoderBackend::Libx265, "libx265", VideoCodec::H265, PixelFormat::Yuv420p,
         "libx265 (software)"},
        {EncoderBackend::H264Vaapi, "h264_vaapi", VideoCodec::H264, PixelFormat::Nv12,
         "VA-API (h264_vaapi)"},
        {EncoderBackend::Libx264, "libx264", VideoCodec::H264, PixelFormat::Yuv420p,
         "libx264 (software)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ffmpeg_name);
        EXPECT_EQ(info(row.backend).ffmpeg_name, row.ffmpeg_name);
        EXPECT_EQ(codec_of(row.backend), row.codec);
        EXPECT_EQ(info(row.backend).pixel_format, row.format);
        EXPECT_EQ(to_string(row.backend), row.display);
        EXPECT_EQ(fmt::format("{}", row.backend), row.display);
    }
    // Every back end has its own encoder name, named in its display text.
    std::set<std::string_view> names;
    for (EncoderBackend backend : probe_order()) {
        names.insert(info(backend).ffmpeg_name);
        EXPECT_NE(to_string(backend).find(info(backend).ffmpeg_name), std::string_view::npos)
            << to_string(backend);
    }
    EXPECT_EQ(names.size(), BACKEND_COUNT);
    EXPECT_EQ(to_string(PixelFormat::Nv12), "NV12");
    EXPECT_EQ(to_string(PixelFormat::Yuv420p), "YUV420P");
}

struct TuningCase {
    const char* name;
    EncoderBackend backend;
    EncoderConfig config;
    bool set_bitrate;
    Options options;
    bool zero_max_b_frames;
    std::optional<std::string> log_line;
};

EncoderConfig given(std::optional<std::string> preset, std::optional<std::uint8_t> crf,
                    std::optional<std::string> extra = std::nullopt) {
    EncoderConfig config;
    config.preset = std::move(preset);
    config.crf = crf;
    config.extra_params = std::move(extra);
    return config;
}

TEST(TuningTable, EveryBackEndWithDefaultsAndGivenValues) {
    const EncoderConfig defaults;
    const EncoderConfig p7 = given("p7", 0);
    const Options qsv{{"preset", "veryfast"}, {"look_ahead", "0"}, {"async_depth", "1"}};
    Options qsv_av1 = qsv;
    qsv_av1.emplace_back("low_delay_brc", "1");
    const Options nvenc{{"preset", "p1"}, {"tune", "ull"}, {"rc", "cbr"}};
    const Options vpx_realtime{{"deadline", "realtime"}, {"cpu-used", "8"}};
    using B = EncoderBackend;

    const TuningCase cases[] = {
        {"av1_qsv", B::Av1Qsv, defaults, true, qsv_av1, true, "QSV tuning: preset=veryfast"},
        {"hevc_qsv", B::HevcQsv, defaults, true, qsv, true, "QSV HEVC tuning: preset=veryfast"},
        {"h264_qsv", B::H264Qsv, defaults, true, qsv, true, "QSV H.264 tuning: preset=veryfast"},
        {"h264_qsv given", B::H264Qsv, p7, true,
         {{"preset", "p7"}, {"look_ahead", "0"}, {"async_depth", "1"}}, true,
         "QSV H.264 tuning: preset=p7"},
        {"av1_nvenc", B::Av1Nvenc, defaults, true, nvenc, false, "NVENC tuning: preset=p1"},
        {"hevc_nvenc", B::HevcNvenc, defaults, true, nvenc, false, "NVENC HEVC tuning: preset=p1"},
        {"h264_nvenc", B::H264Nvenc, defaults, true, nvenc, false,
         "NVENC H.264 tuning: preset=p1"},
        {"hevc_nvenc given", B::HevcNvenc, p7, true,
         {{"preset", "p7"}, {"tune", "ull"}, {"rc", "cbr"}}, false,
         "NVENC HEVC tuning: preset=p7"},
        {"libsvtav1", B::SvtAv1, defaults, false,
         {{"preset", "10"}, {"crf", "35"}, {"svtav1-params", "pred-struct=1:lookahead=0"}}, true,
         "SVT-AV1 tuning: preset=10 crf=35 svtav1-params=pred-struct=1:lookahead=0"},
        {"libsvtav1 crf 0, empty extra", B::SvtAv1, given("4", 0, ""), false,
         {{"preset", "4"}, {"crf", "0"}, {"svtav1-params", "pred-struct=1:lookahead=0"}}, true,
         "SVT-AV1 tuning: preset=4 crf=0 svtav1-params=pred-struct=1:lookahead=0"},
        {"libsvtav1 extra", B::SvtAv1, given(std::nullopt, 40, "tbr=500:lp=2"), false,
         {{"preset", "10"}, {"crf", "40"}, {"svtav1-params", "pred-struct=1:lookahead=0:tbr=500:lp=2"}},
         true, "SVT-AV1 tuning: preset=10 crf=40 svtav1-params=pred-struct=1:lookahead=0:tbr=500:lp=2"},
        {"libvpx-vp9", B::LibvpxVp9, defaults, false,
         {{"preset", "8"}, {"crf", "35"}, {"deadline", "realtime"}, {"cpu-used", "8"},
          {"lag-in-frames", "0"}},
         true, "SVT-VP9 tuning: preset=8 crf=35 deadline=realtime cpu-used=8 lag-in-frames=0"},
        {"libvpx-vp9 given", B::LibvpxVp9, p7, false,
         {{"preset", "p7"}, {"crf", "0"}, {"deadline", "realtime"}, {"cpu-used", "8"},
          {"lag-in-frames", "0"}},
         true, "SVT-VP9 tuning: preset=p7 crf=0 deadline=realtime cpu-used=8 lag-in-frames=0"},
        {"libx265", B::Libx265, defaults, true,
         {{"preset", "fast"}, {"crf", "23"}, {"tune", "zerolatency"}}, false,
         "libx265 tuning: preset=fast crf=23 tune=zerolatency"},
        {"libx264", B::Libx264, defaults, true,
         {{"preset", "fast"}, {"crf", "23"}, {"tune", "zerolatency"}}, false,
         "libx264 tuning: preset=fast crf=23 tune=zerolatency"},
        {"libx264 given", B::Libx264, given("veryslow", 0), true,
         {{"preset", "veryslow"}, {"crf", "0"}, {"tune", "zerolatency"}}, false,
         "libx264 tuning: preset=veryslow crf=0 tune=zerolatency"},
        // A given preset reaches the AMF, VA-API and v4l2m2m back ends that set nothing else...
        {"av1_amf", B::Av1Amf, defaults, true, {}, false, std::nullopt},
        {"av1_amf given", B::Av1Amf, p7, true, {{"preset", "p7"}}, false, std::nullopt},
        {"av1_vaapi given", B::Av1Vaapi, p7, true, {{"preset", "p7"}}, false, std::nullopt},
        {"hevc_amf given", B::HevcAmf, p7, true, {{"preset", "p7"}}, false, std::nullopt},
        {"hevc_vaapi given", B::HevcVaapi, p7, true, {{"preset", "p7"}}, false, std::nullopt},
        {"hevc_v4l2m2m given", B::HevcV4l2m2m, p7, true, {{"preset", "p7"}}, false, std::nullopt},
        {"h264_amf given", B::H264Amf, p7, true, {{"preset", "p7"}}, false, std::nullopt},
        {"h264_vaapi given", B::H264Vaapi, p7, true, {{"preset", "p7"}}, false, std::nullopt},
        {"h264_v4l2m2m", B::H264V4l2m2m, defaults, true, {}, false, std::nullopt},
        {"h264_v4l2m2m given", B::H264V4l2m2m, p7, true, {{"preset", "p7"}}, false, std::nullopt},
        // ...but never the VP8/VP9 hardware back ends or libvpx (VP8).
        {"vp9_vaapi given", B::Vp9Vaapi, p7, true, {}, false, std::nullopt},
        {"vp9_v4l2m2m given", B::Vp9V4l2m2m, p7, true, {}, false, std::nullopt},
        {"vp8_v4l2m2m given", B::Vp8V4l2m2m, p7, true, {}, false, std::nullopt},
        {"libvpx", B::LibvpxVp8, defaults, true, vpx_realtime, false, std::nullopt},
        {"libvpx given", B::LibvpxVp8, p7, true, vpx_realtime, false, std::nullopt},
    };
    for (const TuningCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Tuning t = tuning_for(c.backend, c.config);
        EXPECT_EQ(t.set_bitrate, c.set_bitrate);
        EXPECT_EQ(t.options, c.options);
        EXPECT_EQ(t.zero_max_b_frames, c.zero_max_b_frames);
        EXPECT_EQ(t.log_line, c.log_line);
        EXPECT_EQ(t.thread_count, c.backend == B::LibvpxVp8 ? 1 : 0);
    }
}

TEST(EncoderError, DisplayTexts) {
    EXPECT_EQ(to_string(EncoderError::no_encoder()), "no encoder available");
    EXPECT_EQ(to_string(EncoderError::init_failed("codec 'x' not found")),
              "encoder initialization failed: codec 'x' not found");
    EXPECT_EQ(fmt::format("{}", EncoderError::encode_failed("send eof: End of file")),
              "encode failed: send eof: End of file");
}

TEST(BitrateRule, QualityTimes150AtLeast500) {
    EXPECT_EQ(bitrate_kbps_for_quality(1), 500u);
    EXPECT_EQ(bitrate_kbps_for_quality(2), 500u);
    EXPECT_EQ(bitrate_kbps_for_quality(3), 500u);
    EXPECT_EQ(bitrate_kbps_for_quality(4), 600u);
    EXPECT_EQ(bitrate_kbps_for_quality(75), 11250u);
    EXPECT_EQ(bitrate_kbps_for_quality(100), 15000u);
    EXPECT_EQ(bitrate_kbps_for_quality(255), 38250u);  // no overflow in u8 arithmetic
}

}  // namespace
}  // namespace zephrane::codec
