/*
 * Encodes and decodes the two QUIC media formats. A video record header is a fixed 18-byte block:
 * codec byte, keyframe byte, width and height at offsets 2 and 4, a 64-bit timestamp at 6 and a
 * 32-bit length at 14. An audio datagram is a little-endian sample rate and a channel byte in
 * front of the raw packet. put_le and get_le handle every multi-byte field low byte first, so the
 * layout does not depend on host byte order. Decoders return nullopt instead of throwing on input
 * they refuse.
 */
#include "protocol/quic_media.h"

namespace zephrane::protocol {
namespace {

// Writes the sizeof(T) bytes of value lowest first; e.g. a uint16_t width of 0x0280 becomes the
// bytes 0x80, 0x02.
template <class T>
void put_le(std::uint8_t* out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

template <class T>
T get_le(const std::uint8_t* in) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Each byte is converted to T before the shift, so for a uint64_t the shifts by 32..56
        // keep the upper bytes instead of losing them in a narrower type.
        value |= static_cast<T>(static_cast<T>(in[i]) << (8 * i));
    }
    return value;
}

}  // namespace

std::array<std::uint8_t, VIDEO_RECORD_HEADER_LEN> encode_video_record_header(const VideoRecordHeader& header) {
    std::array<std::uint8_t, VIDEO_RECORD_HEADER_LEN> out{};
    out[0] = static_cast<std::uint8_t>(static_cast<VideoCodec::Value>(header.codec));
    out[1] = header.keyframe ? 1 : 0;
    put_le(out.data() + 2, header.width);
    put_le(out.data() + 4, header.height);
    put_le(out.data() + 6, header.timestamp_us);
    put_le(out.data() + 14, header.length);
    return out;
}

std::optional<VideoRecordHeader> decode_video_record_header(std::span<const std::uint8_t, VIDEO_RECORD_HEADER_LEN> bytes) {
    // Any codec byte above the numeric value of VideoCodec::H264 is refused; the length field is
    // taken as read.
    if (bytes[0] > static_cast<std::uint8_t>(VideoCodec::H264)) {
        return std::nullopt;
    }
    return VideoRecordHeader{
        .codec = static_cast<VideoCodec::Value>(bytes[0]),
        .keyframe = bytes[1] != 0,
        .width = get_le<std::uint16_t>(bytes.data() + 2),
        .height = get_le<std::uint16_t>(bytes.data() + 4),
        .timestamp_us = get_le<std::uint64_t>(bytes.data() + 6),
        .length = get_le<std::uint32_t>(bytes.data() + 14),
    };
}

VideoFrame video_frame_from_record(const VideoRecordHeader& header, Bytes data) {
    return VideoFrame{
        .timestamp_us = header.timestamp_us,
        .frame_type = header.keyframe ? FrameType::Keyframe : FrameType::Inter,
        .width = header.width,
        .height = header.height,
        .codec = header.codec,
        .data = std::move(data),
    };
}

std::vector<std::uint8_t> encode_audio_datagram(std::uint32_t sample_rate, std::uint8_t channels,
                                                std::span<const std::uint8_t> packet) {
    // Sized for header plus packet up front, so an empty packet still yields exactly the 5-byte
    // header.
    std::vector<std::uint8_t> out(AUDIO_DATAGRAM_HEADER_LEN + packet.size());
    put_le(out.data(), sample_rate);
    out[4] = channels;
    std::copy(packet.begin(), packet.end(), out.begin() + AUDIO_DATAGRAM_HEADER_LEN);
    return out;
}

std::optional<AudioChunk> decode_audio_datagram(std::span<const std::uint8_t> datagram) {
    // A datagram of exactly the header length decodes to a chunk with empty data.
    if (datagram.size() < AUDIO_DATAGRAM_HEADER_LEN) {
        return std::nullopt;
    }
    // The datagram carries no timestamp, so timestamp_us is always 0 in a decoded chunk.
    return AudioChunk{
        .timestamp_us = 0,
        .sample_rate = get_le<std::uint32_t>(datagram.data()),
        .channels = datagram[4],
        .data = Bytes(datagram.begin() + AUDIO_DATAGRAM_HEADER_LEN, datagram.end()),
    };
}

}  // namespace zephrane::protocol
