// The back ends against this machine's FFmpeg, the probe order, the rules of the tuning, the
// error texts and the bitrate rule, without opening any encoder.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <set>

#include "codec/encoder.h"
#include "codec/tuning.h"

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

AVCodecID codec_id(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::Av1: return AV_CODEC_ID_AV1;
        case VideoCodec::Vp9: return AV_CODEC_ID_VP9;
        case VideoCodec::Vp8: return AV_CODEC_ID_VP8;
        case VideoCodec::H265: return AV_CODEC_ID_HEVC;
        case VideoCodec::H264: return AV_CODEC_ID_H264;
    }
    return AV_CODEC_ID_NONE;
}

AVPixelFormat av_format(PixelFormat format) {
    return format == PixelFormat::Nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
}

// Whether the encoder takes pictures from memory at all (VA-API encoders take only frames on
// the device).
bool takes_software_frames(const AVCodec& encoder) {
    for (const AVPixelFormat* f = encoder.pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        if (!(av_pix_fmt_desc_get(*f)->flags & AV_PIX_FMT_FLAG_HWACCEL)) return true;
    }
    return false;
}

// Checked against the encoders of the FFmpeg on this machine (one it lacks is skipped, as the
// probe skips it).
TEST(BackendTable, EachBackEndIsAnEncoderOfItsCodecThatTakesItsPixelFormat) {
    std::set<std::string_view> names;
    int checked = 0;
    for (EncoderBackend backend : probe_order()) {
        SCOPED_TRACE(to_string(backend));
        names.insert(info(backend).ffmpeg_name);
        EXPECT_NE(to_string(backend).find(info(backend).ffmpeg_name), std::string_view::npos);
        const AVCodec* encoder = avcodec_find_encoder_by_name(std::string(info(backend).ffmpeg_name).c_str());
        if (encoder == nullptr) continue;
        ++checked;
        EXPECT_TRUE(av_codec_is_encoder(encoder));
        EXPECT_EQ(encoder->id, codec_id(codec_of(backend)));
        if (encoder->pix_fmts != nullptr && takes_software_frames(*encoder)) {
            bool listed = false;
            for (const AVPixelFormat* f = encoder->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
                listed = listed || *f == av_format(info(backend).pixel_format);
            }
            EXPECT_TRUE(listed) << to_string(info(backend).pixel_format);
        }
    }
    EXPECT_EQ(names.size(), BACKEND_COUNT) << "every back end has its own encoder";
    EXPECT_GE(checked, 5) << "the software encoders at least are there";
}

EncoderConfig given(std::optional<std::string> preset, std::optional<std::uint8_t> crf,
                    std::optional<std::string> extra = std::nullopt) {
    EncoderConfig config;
    config.preset = std::move(preset);
    config.crf = crf;
    config.extra_params = std::move(extra);
    return config;
}

std::optional<std::string> option(const Tuning& tuning, std::string_view name) {
    for (const auto& [key, value] : tuning.options) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// FFmpeg drops the options an encoder does not know, so a misspelt name or a value the
// encoder refuses would leave it at a default that is wrong for live video, without an error.
// Each option of each back end's default tuning is set on a context of the real encoder
// (where this FFmpeg has it), as the open does.
TEST(Tuning, TheEncodersKnowEveryOptionAndValue) {
    // Part of the back ends' tuning, though FFmpeg 5.1's encoders lack them.
    const std::set<std::pair<EncoderBackend, std::string>> unknown_here{
        {EncoderBackend::LibvpxVp9, "preset"}, {EncoderBackend::HevcQsv, "look_ahead"}};
    int checked = 0;
    for (EncoderBackend backend : probe_order()) {
        SCOPED_TRACE(to_string(backend));
        const AVCodec* encoder = avcodec_find_encoder_by_name(std::string(info(backend).ffmpeg_name).c_str());
        if (encoder == nullptr) continue;
        AVCodecContext* context = avcodec_alloc_context3(encoder);
        ASSERT_NE(context, nullptr);
        for (const auto& [name, value] : tuning_for(backend, EncoderConfig{}).options) {
            const int rc = av_opt_set(context, name.c_str(), value.c_str(), AV_OPT_SEARCH_CHILDREN);
            if (unknown_here.contains({backend, name})) {
                EXPECT_EQ(rc, AVERROR_OPTION_NOT_FOUND) << name << " is known now: take it off the list";
            } else {
                EXPECT_EQ(rc, 0) << name << "=" << value;
                ++checked;
            }
        }
        avcodec_free_context(&context);
    }
    EXPECT_GT(checked, 0) << "no encoder of this FFmpeg was checked";
}

// What a client may give: a preset, a crf and SVT-AV1 parameters.
TEST(Tuning, GivenValuesReplaceTheDefaultsWhereTheBackEndTakesThem) {
    const std::set<EncoderBackend> without_preset{EncoderBackend::Vp9Vaapi, EncoderBackend::Vp9V4l2m2m,
                                                  EncoderBackend::Vp8V4l2m2m, EncoderBackend::LibvpxVp8};
    for (EncoderBackend backend : probe_order()) {
        SCOPED_TRACE(to_string(backend));
        const Tuning defaults = tuning_for(backend, EncoderConfig{});
        const Tuning tuned = tuning_for(backend, given("p7", 0));
        // A given preset reaches every back end but four, also those that set nothing else;
        // nothing else changes.
        Options expected = defaults.options;
        if (!without_preset.contains(backend)) {
            auto preset = std::ranges::find(expected, std::string("preset"), &Options::value_type::first);
            if (preset == expected.end()) {
                expected.emplace_back("preset", "p7");
            } else {
                preset->second = "p7";
            }
        }
        // crf 0 is a value like any other, not the absence of one.
        if (auto crf = std::ranges::find(expected, std::string("crf"), &Options::value_type::first);
            crf != expected.end()) {
            crf->second = "0";
        }
        EXPECT_EQ(tuned.options, expected);
        EXPECT_EQ(tuned.set_bitrate, defaults.set_bitrate);
        EXPECT_EQ(tuned.zero_max_b_frames, defaults.zero_max_b_frames);
        EXPECT_EQ(tuned.thread_count, defaults.thread_count);
        // The tuning line tells the values in use.
        EXPECT_EQ(tuned.log_line.has_value(), defaults.log_line.has_value());
        if (tuned.log_line) {
            EXPECT_NE(tuned.log_line->find("preset=p7"), std::string::npos) << *tuned.log_line;
            EXPECT_EQ(tuned.log_line->find("crf=0") != std::string::npos, option(tuned, "crf").has_value())
                << *tuned.log_line;
        }
    }
    // SVT-AV1 keeps its low-delay structure and adds given parameters behind it; an empty text
    // adds nothing (no trailing colon).
    EXPECT_EQ(option(tuning_for(EncoderBackend::SvtAv1, given(std::nullopt, std::nullopt, "tbr=500:lp=2")),
                     "svtav1-params"),
              "pred-struct=1:lookahead=0:tbr=500:lp=2");
    EXPECT_EQ(option(tuning_for(EncoderBackend::SvtAv1, given(std::nullopt, std::nullopt, "")), "svtav1-params"),
              "pred-struct=1:lookahead=0");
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
