/*
 * Checks two fixed binary layouts and their encode/decode pairs: the video record header and the
 * audio datagram. Both use little-endian integers. The tests also check that a decoded header can
 * be turned into a VideoFrame, and that decoding refuses a codec byte or a length it cannot
 * accept.
 */
#include "protocol/quic_media.h"

#include <gtest/gtest.h>

namespace zephrane::protocol {
namespace {

// An H.264 key frame of 1000 bytes, 1920x1080, stamped 1 700 000 000 000 000 µs.
TEST(QuicMediaTest, VideoRecordHeaderLayout) {
    // Fields in order: codec, key-frame flag, width, height, timestamp in microseconds, payload
    // length.
    const VideoRecordHeader header{VideoCodec::H264, true, 1920, 1080, 1'700'000'000'000'000ULL, 1000};
    // Widths are little-endian: 1920 (0x0780) is written 0x80 0x07, and 1000 (0x03E8) is written
    // 0xE8 0x03 0x00 0x00.
    const std::array<std::uint8_t, VIDEO_RECORD_HEADER_LEN> expected{
        0x04, 0x01, 0x80, 0x07, 0x38, 0x04,                    // codec, key frame, width, height
        0x00, 0x40, 0x1E, 0x18, 0x24, 0x0A, 0x06, 0x00,        // timestamp, little-endian
        0xE8, 0x03, 0x00, 0x00};                               // length
    EXPECT_EQ(encode_video_record_header(header), expected);
    EXPECT_EQ(decode_video_record_header(expected), header);

    // The header's key-frame flag becomes FrameType::Keyframe, and its codec is carried over as a
    // set optional.
    auto frame = video_frame_from_record(header, Bytes(1000, 7));
    EXPECT_EQ(frame.frame_type, FrameType::Keyframe);
    EXPECT_EQ(frame.codec, VideoCodec::H264);
    EXPECT_EQ(frame.width, 1920);
    EXPECT_EQ(frame.timestamp_us, 1'700'000'000'000'000ULL);
    EXPECT_EQ(frame.data.size(), 1000u);
}

TEST(QuicMediaTest, EveryCodecNumberAndNoOther) {
    for (auto codec : VideoCodec::all_preferred()) {
        auto bytes = encode_video_record_header({codec, false, 1, 2, 3, 4});
        EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(static_cast<VideoCodec::Value>(codec)));
        ASSERT_TRUE(decode_video_record_header(bytes).has_value());
        EXPECT_EQ(decode_video_record_header(bytes)->codec, codec);
    }
    auto bytes = encode_video_record_header({VideoCodec::Av1, false, 1, 2, 3, 4});
    // Byte 0 is the codec number, and 5 matches none of the five codecs checked above, so decoding
    // returns no value.
    bytes[0] = 5;
    EXPECT_FALSE(decode_video_record_header(bytes).has_value());
}

TEST(QuicMediaTest, AudioDatagramLayout) {
    const std::vector<std::uint8_t> packet{0xAA, 0xBB, 0xCC};
    auto datagram = encode_audio_datagram(48000, 2, packet);
    // 48000 is 0xBB80, written as four little-endian bytes; channels takes one byte; then the
    // packet is copied as is. That makes a 5-byte header.
    EXPECT_EQ(datagram, (std::vector<std::uint8_t>{0x80, 0xBB, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0xCC}));
    auto chunk = decode_audio_datagram(datagram);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->sample_rate, 48000u);
    EXPECT_EQ(chunk->channels, 2);
    EXPECT_EQ(chunk->data, packet);
    // Four bytes cannot hold the 5-byte header, so decoding fails.
    EXPECT_FALSE(decode_audio_datagram(std::vector<std::uint8_t>{0x80, 0xBB, 0, 0}).has_value());
}

}  // namespace
}  // namespace zephrane::protocol
