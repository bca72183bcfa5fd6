// The Opus encoder against libopus's own decoder.
#include "codec/opus_encoder.h"
#include "support/tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace zephrane::codec {
namespace {

// One 20 ms stereo block of a sine, continuing at `frame`.
std::vector<int16_t> sine_block(double frequency, std::size_t first_frame) {
    // The 1920 values are 960 frames, each holding a left and a right sample, so one call fills
    // one 20 ms stereo block.
    std::vector<int16_t> block(1920);
    for (std::size_t i = 0; i < 960; ++i) {
        // The time comes from the absolute frame index, so consecutive blocks carry on the sine
        // without a phase jump; block 3, for example, starts at frame 2880.
        const double t = static_cast<double>(first_frame + i) / OPUS_SAMPLE_RATE;
        // An amplitude of 12000 stays well inside int16 range, and the peak check below expects at
        // least half of it back.
        const auto value = static_cast<int16_t>(std::lround(std::sin(2 * std::numbers::pi * frequency * t) * 12000));
        block[2 * i] = value;
        block[2 * i + 1] = value;
    }
    return block;
}

TEST(OpusEncoderTest, ToneSurvivesTheRoundTrip) {
    auto encoder = OpusEncoder::create();
    ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();
    test::OpusPacketDecoder decoder;
    std::vector<int16_t> decoded;
    std::size_t largest = 0;
    for (std::size_t block = 0; block < 50; ++block) {
        // Passing block * 960 as the starting frame keeps the tone continuous across all 50
        // blocks, one second in all.
        auto packet = encoder->encode(sine_block(440, block * 960));
        ASSERT_TRUE(packet.has_value()) << packet.error().to_string();
        largest = std::max(largest, packet->size());
        auto pcm = decoder.decode(*packet);
        // Each packet must decode to a full stereo block of 1920 values.
        ASSERT_EQ(pcm.size(), 1920u);
        // Only blocks 10 to 49 are kept, which drops the first 200 ms.
        if (block >= 10) {  // past the codec's start-up
            decoded.insert(decoded.end(), pcm.begin(), pcm.end());
        }
    }
    EXPECT_NEAR(test::dominant_frequency(decoded), 440, 5);
    EXPECT_GT(test::peak(decoded), 6000);
    // 32 kbit/s is 80 bytes per 20 ms; allow the encoder its variable rate.
    EXPECT_LT(largest, 200u);
}

TEST(OpusEncoderTest, SilenceStillYieldsAPacket) {
    auto encoder = OpusEncoder::create();
    ASSERT_TRUE(encoder.has_value());
    const std::vector<int16_t> silence(1920, 0);
    for (int block = 0; block < 20; ++block) {
        auto packet = encoder->encode(silence);
        ASSERT_TRUE(packet.has_value()) << packet.error().to_string();
        EXPECT_GE(packet->size(), 1u);
        // Silence must still produce a packet, but a small one; the block number in the message
        // shows which block grew.
        EXPECT_LE(packet->size(), 10u) << "block " << block;
    }
}

TEST(OpusEncoderTest, AFrameLengthLibopusRefusesNamesTheCall) {
    auto encoder = OpusEncoder::create();
    ASSERT_TRUE(encoder.has_value());
    // libopus rejects the frame length, and the error text must name opus_encode as the failing
    // call.
    const std::vector<int16_t> odd(2 * 1000, 0);  // 1000 samples per channel: not an Opus frame
    auto packet = encoder->encode(odd);
    ASSERT_FALSE(packet.has_value());
    EXPECT_EQ(packet.error().to_string(), "opus error: opus_encode: invalid argument");
}

TEST(OpusEncoderTest, UnknownCodesReadAsLibopusUnknownError) {
    // -1234 is not one of libopus's codes, so AudioError falls back to the unknown-error text.
    EXPECT_EQ(AudioError("opus_encoder_create", -1234).to_string(), "opus error: opus_encoder_create: unknown error");
}

}  // namespace
}  // namespace zephrane::codec
