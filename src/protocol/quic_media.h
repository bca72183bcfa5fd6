#pragma once
// The two media formats of a QUIC session: the records of the server's video stream (an
// 18-byte header, then the packet) and the audio datagrams (sample rate, channels, packet).
// All numbers little-endian; no padding, no magic.
#include "protocol/messages.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zephrane::protocol {

inline constexpr std::size_t VIDEO_RECORD_HEADER_LEN = 18;
inline constexpr std::size_t AUDIO_DATAGRAM_HEADER_LEN = 5;

struct VideoRecordHeader {
    VideoCodec codec = VideoCodec::H264;
    bool keyframe = false;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint64_t timestamp_us = 0;
    std::uint32_t length = 0;  // data bytes that follow the header
    bool operator==(const VideoRecordHeader&) const = default;
};

std::array<std::uint8_t, VIDEO_RECORD_HEADER_LEN> encode_video_record_header(const VideoRecordHeader& header);
// nullopt for a codec number outside 0..4.
std::optional<VideoRecordHeader> decode_video_record_header(std::span<const std::uint8_t, VIDEO_RECORD_HEADER_LEN> bytes);

// The VideoFrame a record stands for (a client reading the video stream hands these on
// like the frames of the control stream).
VideoFrame video_frame_from_record(const VideoRecordHeader& header, Bytes data);

std::vector<std::uint8_t> encode_audio_datagram(std::uint32_t sample_rate, std::uint8_t channels,
                                                std::span<const std::uint8_t> packet);
// nullopt for a datagram shorter than its 5-byte header.
std::optional<AudioChunk> decode_audio_datagram(std::span<const std::uint8_t> datagram);

}  // namespace zephrane::protocol
