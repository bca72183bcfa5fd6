// The encoders as they run on this machine: the probe, each software encoder's output decoded
// by FFmpeg's own decoders, the options they are opened with, closing without frames, a size
// change, and the errors.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdlib>
#include <map>

#include "codec/encoder.h"
#include "codec/encoder_trial.h"
#include "codec/tuning.h"
#include "codec_test_support.h"

namespace zephrane::codec {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::SOFTWARE_BACKENDS;

constexpr auto WATCHDOG = 30s;

EncoderConfig config_for(std::uint32_t width, std::uint32_t height) {
    EncoderConfig config;
    config.width = width;
    config.height = height;
    config.bitrate_kbps = 600;
    return config;
}

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> lines_starting(const LogCapture& log, std::string_view prefix) {
    std::vector<std::string> found;
    for (const std::string& line : log.lines()) {
        if (starts_with(line, prefix)) found.push_back(line);
    }
    return found;
}

// Checks the log of one probe: the "Probing" lines follow the candidate order up to the chosen
// back end, every back end before it left a debug line with its failure (with `trials`, every
// hardware one: software ones may have been tried and passed over), and the choice was
// announced.
void expect_probe_log(const LogCapture& log, const std::vector<EncoderBackend>& candidates,
                      EncoderBackend chosen, bool trials = false) {
    const auto chosen_at = std::ranges::find(candidates, chosen);
    ASSERT_NE(chosen_at, candidates.end());
    std::vector<std::string> expected_probing;
    for (auto it = candidates.begin(); it <= chosen_at; ++it) {
        expected_probing.push_back(fmt::format("info Probing video encoder: {}...", *it));
    }
    EXPECT_EQ(lines_starting(log, "info Probing video encoder: "), expected_probing);
    for (auto it = candidates.begin(); it != chosen_at; ++it) {
        if (trials && is_software(*it)) continue;
        EXPECT_EQ(lines_starting(log, fmt::format("debug   {}: encoder initialization failed: ",
                                                  *it)).size(),
                  1u)
            << to_string(*it);
    }
    EXPECT_EQ(lines_starting(log, "info Selected video encoder: "),
              std::vector<std::string>{fmt::format("info Selected video encoder: {} (codec {})",
                                                   chosen, codec_of(chosen).display())});
}

// What the probe guarantees on any machine, with or without a GPU: the first hardware
// candidate that opens wins; without one the software candidates are tried at the session's
// size and the one chosen (each list below has one that holds no frames) releases the first
// picture's packet as the picture goes in, without a flush.
void expect_probed(const std::vector<VideoCodec>& codecs) {
    LogCapture log;
    const EncoderConfig config = config_for(320, 240);
    bool finished = test::finishes_within(WATCHDOG, [&] {
        auto encoder = probe_best_encoder(config, codecs);
        ASSERT_TRUE(encoder.has_value()) << to_string(encoder.error());
        const EncoderBackend chosen = (*encoder)->backend();
        const bool software = is_software(chosen);
        expect_probe_log(log, probe_candidates(codecs), chosen, software);
        // Only the chosen encoder announces itself; trials stay quiet.
        if (const auto tuning_line = tuning_for(chosen, config).log_line) {
            EXPECT_EQ(lines_starting(log, "info " + *tuning_line).size(), 1u) << *tuning_line;
        }
        EXPECT_EQ(lines_starting(log, "info Video encoder initialized: "),
                  std::vector<std::string>{fmt::format("info Video encoder initialized: {} @ 320x240 fmt={}", chosen,
                                                       to_string(info(chosen).pixel_format))});
        if (!software) return;
        const auto reasons = lines_starting(log, "info Software video encoder for 320x240: ");
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_TRUE(starts_with(reasons[0],
                                fmt::format("info Software video encoder for 320x240: {}: holds no frames, ", chosen)))
            << reasons[0];

        auto packets = (*encoder)->encode_frame(test::synthetic_frame(320, 240, 0).data, 1234, false);
        ASSERT_TRUE(packets.has_value()) << to_string(packets.error());
        ASSERT_FALSE(packets->empty()) << "the first picture stayed inside " << to_string(chosen);
        EXPECT_EQ(packets->front().timestamp, 1234u);
        test::Decoder decoder(codec_of(chosen));
        EXPECT_TRUE(decoder.decode(packets->front().data)) << decoder.last_error;
    });
    EXPECT_TRUE(finished) << "probe or drop of its result hung";
}

TEST(Probe, AnyCodecTakesTheFirstHardwareBackEndOrASoftwareOneThatHoldsNoFrames) { expect_probed({}); }

TEST(Probe, H264OnlyTriesOnlyTheH264BackEnds) { expect_probed({VideoCodec::H264}); }

// Measured on this machine: x264 with zerolatency and VP9 in real-time mode release every
// picture's packet as it goes in; x264 with its look-ahead does not. SVT-AV1 (1.4) holds a few
// pictures even in low-delay mode: the trial must end and report that, not hang.
TEST(EncoderTrial, MeasuresFramesHeldAndTimeOnTheRealEncoders) {
    bool finished = test::finishes_within(WATCHDOG, [&] {
        for (EncoderBackend backend : {EncoderBackend::LibvpxVp9, EncoderBackend::Libx264}) {
            const TrialResult trial = run_encoder_trial(backend, config_for(320, 240));
            ASSERT_TRUE(trial.opened) << to_string(backend) << ": " << trial.failure;
            EXPECT_EQ(trial.frames_held, 0) << to_string(backend);
            EXPECT_FALSE(trial.held_all) << to_string(backend);
            EXPECT_GT(trial.ms_per_frame, 0) << to_string(backend);
        }
        const TrialResult svt = run_encoder_trial(EncoderBackend::SvtAv1, config_for(320, 240));
        ASSERT_TRUE(svt.opened) << svt.failure;
        EXPECT_GT(svt.ms_per_frame, 0);

        // With its look-ahead and B-frames back (no zerolatency tune), x264 holds pictures, and
        // the trial sees that.
        Tuning with_lookahead = tuning_for(EncoderBackend::Libx264, config_for(320, 240));
        std::erase_if(with_lookahead.options, [](const auto& option) { return option.first == "tune"; });
        const TrialResult held = run_encoder_trial(EncoderBackend::Libx264, config_for(320, 240), with_lookahead);
        ASSERT_TRUE(held.opened) << held.failure;
        EXPECT_GT(held.frames_held, 0);

        const TrialResult refused = run_encoder_trial(EncoderBackend::Libx264, config_for(0, 0));
        EXPECT_FALSE(refused.opened);
        EXPECT_TRUE(starts_with(refused.failure, "encoder initialization failed: ")) << refused.failure;
    });
    EXPECT_TRUE(finished) << "a trial hung";
}

TEST(Probe, NothingOpensIsNoEncoderAndEachFailureIsExplained) {
    LogCapture log;
    // No encoder opens a 0x0 picture.
    auto encoder = probe_best_encoder(config_for(0, 0), {});
    ASSERT_FALSE(encoder.has_value());
    EXPECT_EQ(encoder.error(), EncoderError::no_encoder());
    EXPECT_EQ(to_string(encoder.error()), "no encoder available");
    EXPECT_EQ(lines_starting(log, "info Probing video encoder: ").size(), BACKEND_COUNT);
    EXPECT_EQ(lines_starting(log, "debug   ").size(), BACKEND_COUNT);
    // FFmpeg 5.1 has no av1_qsv; libx264 is there but refuses the size.
    EXPECT_EQ(lines_starting(log, "debug   Intel QSV (av1_qsv): ").at(0),
              "debug   Intel QSV (av1_qsv): encoder initialization failed: codec 'av1_qsv' not "
              "found");
    EXPECT_TRUE(starts_with(lines_starting(log, "debug   libx264 (software): ").at(0),
                            "debug   libx264 (software): encoder initialization failed: "
                            "libx264 (software): open encoder: "));
}

TEST(Probe, FailingOpenErrorTexts) {
    EncoderConfig config = config_for(128, 96);
    config.preset = "no-such-preset";
    auto encoder = FfmpegVideoEncoder::create(EncoderBackend::Libx264, config);
    ASSERT_FALSE(encoder.has_value());
    EXPECT_EQ(encoder.error().kind(), EncoderError::Kind::InitFailed);
    EXPECT_TRUE(starts_with(to_string(encoder.error()),
                            "encoder initialization failed: libx264 (software): open encoder: "))
        << to_string(encoder.error());

    // Extra parameters SVT-AV1 rejects make the open fail (and must not hang on cleanup).
    config = config_for(128, 96);
    config.extra_params = "enable-overlays=1";
    bool finished = test::finishes_within(WATCHDOG, [&] {
        auto svt = FfmpegVideoEncoder::create(EncoderBackend::SvtAv1, config);
        ASSERT_FALSE(svt.has_value());
        EXPECT_TRUE(starts_with(to_string(svt.error()),
                                "encoder initialization failed: SVT-AV1 (libsvtav1, software): "
                                "open encoder: "))
            << to_string(svt.error());
    });
    EXPECT_TRUE(finished);
}

class SoftwareEncoder : public ::testing::TestWithParam<EncoderBackend> {};

std::string param_name(const ::testing::TestParamInfo<EncoderBackend>& info) {
    std::string name(codec::info(info.param).ffmpeg_name);
    std::erase(name, '-');
    return name;
}

INSTANTIATE_TEST_SUITE_P(ThisMachine, SoftwareEncoder, ::testing::ValuesIn(SOFTWARE_BACKENDS),
                         param_name);

void expect_picture(const RgbaFrame& picture, std::uint32_t index) {
    for (const test::Probe& probe : test::synthetic_probes(picture.width, picture.height, index)) {
        const test::Rgb got = test::block_mean(picture, probe.x, probe.y);
        const int tolerance = 24;
        EXPECT_NEAR(got.r, probe.colour.r, tolerance) << "frame " << index << " at " << probe.x
                                                      << "," << probe.y;
        EXPECT_NEAR(got.g, probe.colour.g, tolerance) << "frame " << index << " at " << probe.x
                                                      << "," << probe.y;
        EXPECT_NEAR(got.b, probe.colour.b, tolerance) << "frame " << index << " at " << probe.x
                                                      << "," << probe.y;
    }
}

// The time stamp encode_sequence gives picture `index`.
std::uint64_t sequence_timestamp(std::size_t index) { return 1'700'000'000'000'000 + 33'333 * std::uint64_t{index}; }

// Encodes frames first..first+count-1 of the synthetic sequence, optionally asking for a key
// frame at `key_at`, and feeds every packet to `decoder`. Returns the packets.
std::vector<EncodedFrame> encode_sequence(VideoEncoder& encoder, test::Decoder& decoder,
                                          std::uint32_t width, std::uint32_t height,
                                          std::uint32_t count, int key_at = -1) {
    std::vector<EncodedFrame> all;
    for (std::uint32_t i = 0; i < count; ++i) {
        const RgbaFrame frame = test::synthetic_frame(width, height, i);
        auto packets = encoder.encode_frame(frame.data, sequence_timestamp(i), static_cast<int>(i) == key_at);
        EXPECT_TRUE(packets.has_value()) << to_string(packets.error());
        if (!packets) return all;
        for (EncodedFrame& packet : *packets) {
            // A packet carries the time stamp of the picture it holds, even when it comes out
            // calls later (packets keep the pictures' order).
            EXPECT_EQ(packet.timestamp, sequence_timestamp(all.size()));
            EXPECT_TRUE(decoder.decode(packet.data)) << decoder.last_error;
            all.push_back(std::move(packet));
        }
    }
    return all;
}

TEST_P(SoftwareEncoder, EncodesFramesThatDecodeBackToThePictures) {
    const EncoderBackend backend = GetParam();
    constexpr std::uint32_t W = 128, H = 96, COUNT = 12;
    constexpr int KEY_AT = 7;
    bool finished = test::finishes_within(WATCHDOG, [&] {
        auto created = FfmpegVideoEncoder::create(backend, config_for(W, H));
        ASSERT_TRUE(created.has_value()) << to_string(created.error());
        FfmpegVideoEncoder& encoder = **created;
        EXPECT_EQ(encoder.backend(), backend);
        test::Decoder decoder(codec_of(backend));

        std::vector<EncodedFrame> packets =
            encode_sequence(encoder, decoder, W, H, COUNT, KEY_AT);
        EXPECT_EQ(encoder.frame_counter(), COUNT);
        // With the real-time settings every frame comes out as it goes in. SVT-AV1 encodes in
        // its own pipeline threads, so its packets arrive a few calls later.
        if (backend != EncoderBackend::SvtAv1) {
            EXPECT_EQ(packets.size(), COUNT);
        }

        LogCapture log;
        auto rest = encoder.flush();
        ASSERT_TRUE(rest.has_value()) << to_string(rest.error());
        for (const EncodedFrame& packet : *rest) {
            EXPECT_EQ(packet.timestamp, sequence_timestamp(packets.size()));
            EXPECT_TRUE(decoder.decode(packet.data)) << decoder.last_error;
            packets.push_back(packet);
        }
        EXPECT_TRUE(lines_starting(log, "warning").empty());
        EXPECT_TRUE(decoder.finish()) << decoder.last_error;

        ASSERT_EQ(packets.size(), COUNT);
        EXPECT_TRUE(packets.front().is_keyframe);
        // The requested key frame is the only other key packet, since the group of pictures
        // (30 frames) is longer than the sequence. SVT-AV1 honours key-frame requests only in
        // its random-access mode, not with the low-delay prediction structure used here.
        const auto keys = std::count_if(packets.begin(), packets.end(),
                                        [](const EncodedFrame& p) { return p.is_keyframe; });
        if (backend != EncoderBackend::SvtAv1) {
            EXPECT_TRUE(packets[KEY_AT].is_keyframe);
            EXPECT_EQ(keys, 2);
        } else {
            EXPECT_EQ(keys, 1);
        }

        ASSERT_EQ(decoder.pictures.size(), COUNT);
        for (std::uint32_t i = 0; i < COUNT; ++i) {
            ASSERT_EQ(decoder.pictures[i].width, W);
            ASSERT_EQ(decoder.pictures[i].height, H);
            expect_picture(decoder.pictures[i], i);
        }
    });
    EXPECT_TRUE(finished) << "encoding with " << to_string(backend) << " hung";
}

std::string read_option(const AVCodecContext* context, const char* name) {
    std::uint8_t* value = nullptr;
    if (av_opt_get(context->priv_data, name, 0, &value) < 0) return "<unset>";
    std::string text(reinterpret_cast<const char*>(value));
    av_free(value);
    return text;
}

TEST_P(SoftwareEncoder, OpensWithItsTuning) {
    const EncoderBackend backend = GetParam();
    struct Expected {
        std::map<std::string, std::string> options;  // as FFmpeg reads them back
        std::int64_t bit_rate;
        bool zero_max_b_frames;
        std::optional<int> thread_count = std::nullopt;  // where it matters
    };
    // Given values where the back end takes them, as FFmpeg reads them back.
    EncoderConfig config = config_for(128, 96);
    config.crf = 0;
    config.extra_params = "lp=1";
    const std::map<EncoderBackend, std::pair<std::string, Expected>> table{
        {EncoderBackend::SvtAv1,
         {"12",
          {{{"preset", "12"}, {"crf", "0"}, {"svtav1-params", "pred-struct=1:lookahead=0:lp=1"}}, 0, true}}},
        {EncoderBackend::LibvpxVp9,
         {"5",
          {{{"crf", "0"}, {"deadline", "1"}, {"cpu-used", "8"}, {"lag-in-frames", "0"}},
           0,
           true,
           0}}},
        {EncoderBackend::LibvpxVp8,
         {"5", {{{"deadline", "1"}, {"cpu-used", "8"}}, 600'000, false, 1}}},
        {EncoderBackend::Libx265,
         {"ultrafast",
          {{{"preset", "ultrafast"}, {"crf", "0.000000"}, {"tune", "zerolatency"}},
           600'000,
           false}}},
        {EncoderBackend::Libx264,
         {"ultrafast",
          {{{"preset", "ultrafast"}, {"crf", "0.000000"}, {"tune", "zerolatency"}},
           600'000,
           false}}},
    };
    const auto& [preset, expected] = table.at(backend);
    config.preset = preset;
    bool finished = test::finishes_within(WATCHDOG, [&] {
        auto encoder = FfmpegVideoEncoder::create(backend, config);
        ASSERT_TRUE(encoder.has_value()) << to_string(encoder.error());
        const AVCodecContext* context = (*encoder)->context();
        for (const auto& [name, value] : expected.options) {
            EXPECT_EQ(read_option(context, name.c_str()), value) << name;
        }
        EXPECT_EQ(context->bit_rate, expected.bit_rate);
        if (expected.zero_max_b_frames) {
            EXPECT_EQ(context->max_b_frames, 0);
        }
        EXPECT_EQ(context->width, 128);
        EXPECT_EQ(context->height, 96);
        EXPECT_EQ(context->pix_fmt, AV_PIX_FMT_YUV420P);
        EXPECT_EQ(context->time_base.num, 1);
        EXPECT_EQ(context->time_base.den, 30);
        EXPECT_EQ(context->gop_size, 30);
        if (expected.thread_count) {
            EXPECT_EQ(context->thread_count, *expected.thread_count);
        }
        EXPECT_EQ((*encoder)->pixel_format(), PixelFormat::Yuv420p);
    });
    EXPECT_TRUE(finished);
}

TEST_P(SoftwareEncoder, DroppingAnOpenedEncoderDoesNotHang) {
    const EncoderBackend backend = GetParam();
    bool dropped = test::finishes_within(WATCHDOG, [&] {
        auto encoder = FfmpegVideoEncoder::create(backend, config_for(128, 96));
        ASSERT_TRUE(encoder.has_value()) << to_string(encoder.error());
    });
    EXPECT_TRUE(dropped) << "dropping a fresh " << to_string(backend) << " hung";

    bool flushed = test::finishes_within(WATCHDOG, [&] {
        auto encoder = FfmpegVideoEncoder::create(backend, config_for(128, 96));
        ASSERT_TRUE(encoder.has_value()) << to_string(encoder.error());
        LogCapture log;
        auto rest = (*encoder)->flush();
        ASSERT_TRUE(rest.has_value()) << to_string(rest.error());
        EXPECT_TRUE(rest->empty());
        EXPECT_TRUE(lines_starting(log, "warning").empty());
        // The stream is over: no further frames.
        const RgbaFrame frame = test::synthetic_frame(128, 96, 0);
        auto late = (*encoder)->encode_frame(frame.data, 1, false);
        ASSERT_FALSE(late.has_value());
        EXPECT_TRUE(starts_with(to_string(late.error()), "encode failed: send frame: "))
            << to_string(late.error());
    });
    EXPECT_TRUE(flushed) << "flushing a fresh " << to_string(backend) << " hung";

    // The capture thread's own end: frames went in, no flush, the encoder is dropped.
    bool dropped_in_use = test::finishes_within(WATCHDOG, [&] {
        auto encoder = FfmpegVideoEncoder::create(backend, config_for(128, 96));
        ASSERT_TRUE(encoder.has_value()) << to_string(encoder.error());
        for (std::uint32_t i = 0; i < 3; ++i) {
            const RgbaFrame frame = test::synthetic_frame(128, 96, i);
            ASSERT_TRUE((*encoder)->encode_frame(frame.data, i, false).has_value());
        }
    });
    EXPECT_TRUE(dropped_in_use) << "dropping a used " << to_string(backend) << " hung";
}

TEST(FfmpegVideoEncoder, WrongInputSizeIsRejectedBeforeAnyWork) {
    auto encoder = FfmpegVideoEncoder::create(EncoderBackend::Libx264, config_for(128, 96));
    ASSERT_TRUE(encoder.has_value()) << to_string(encoder.error());
    const RgbaFrame frame = test::synthetic_frame(128, 96, 0);
    std::span<const std::uint8_t> short_by_one(frame.data.data(), frame.data.size() - 1);
    auto result = (*encoder)->encode_frame(short_by_one, 5, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error()), "encode failed: expected 49152 bytes, got 49151");
    EXPECT_EQ((*encoder)->frame_counter(), 0u);

    ASSERT_TRUE((*encoder)->encode_frame(frame.data, 6, false).has_value());
    ASSERT_TRUE((*encoder)->encode_frame(frame.data, 6, false).has_value());
    EXPECT_EQ((*encoder)->frame_counter(), 2u);

    ASSERT_TRUE((*encoder)->flush().has_value());
    auto again = (*encoder)->flush();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(to_string(again.error()), "encode failed: send eof: End of file");
}

// What the capture thread does when the picture size changes: flush the old encoder (which
// may not have had a single frame yet), drop it, probe again at the new size.
TEST(SizeChange, ProbeAgainAtTheNewSize) {
    bool finished = test::finishes_within(WATCHDOG, [&] {
        // The first capture already has another size: the first encoder never sees a frame.
        auto first = probe_best_encoder(config_for(128, 96), {});
        ASSERT_TRUE(first.has_value()) << to_string(first.error());
        auto rest = (*first)->flush();
        ASSERT_TRUE(rest.has_value()) << to_string(rest.error());
        EXPECT_TRUE(rest->empty());
        first->reset();

        auto second = probe_best_encoder(config_for(96, 64), {});
        ASSERT_TRUE(second.has_value()) << to_string(second.error());
        test::Decoder decoder(codec_of((*second)->backend()));
        encode_sequence(**second, decoder, 96, 64, 4);
        const RgbaFrame old_size = test::synthetic_frame(128, 96, 0);
        auto refused = (*second)->encode_frame(old_size.data, 1, false);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(to_string(refused.error()), "encode failed: expected 24576 bytes, got 49152");
        rest = (*second)->flush();
        ASSERT_TRUE(rest.has_value()) << to_string(rest.error());
        for (const EncodedFrame& packet : *rest) decoder.decode(packet.data);
        decoder.finish();
        ASSERT_EQ(decoder.pictures.size(), 4u);
        for (std::uint32_t i = 0; i < 4; ++i) expect_picture(decoder.pictures[i], i);
        second->reset();

        // And once more, this time from an encoder that was in use, for an H.264-only client.
        const std::vector<VideoCodec> h264{VideoCodec::H264};
        auto third = probe_best_encoder(config_for(160, 128), h264);
        ASSERT_TRUE(third.has_value()) << to_string(third.error());
        test::Decoder h264_decoder(VideoCodec::H264);
        encode_sequence(**third, h264_decoder, 160, 128, 3);
        h264_decoder.finish();
        ASSERT_EQ(h264_decoder.pictures.size(), 3u);
        expect_picture(h264_decoder.pictures[2], 2);
    });
    EXPECT_TRUE(finished) << "a size change hung";
}

}  // namespace
}  // namespace zephrane::codec
