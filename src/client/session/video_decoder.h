#pragma once
// Decoding the server's video packets back into pictures, with FFmpeg.
#include "common/error.h"
#include "common/rgba_frame.h"
#include "protocol/messages.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace zephrane::client {

// The FFmpeg codec id of a protocol codec (AV_CODEC_ID_*).
int ffmpeg_codec_id(protocol::VideoCodec codec);

class VideoDecoder {
public:
    static std::expected<VideoDecoder, Error> create(protocol::VideoCodec codec);
    VideoDecoder(VideoDecoder&&) noexcept;
    VideoDecoder& operator=(VideoDecoder&&) noexcept;
    ~VideoDecoder();

    // Feeds one packet; the pictures that became complete, as RGBA.
    std::expected<std::vector<RgbaFrame>, Error> decode(std::span<const uint8_t> packet);
    // Ends the stream; the pictures the decoder still held.
    std::expected<std::vector<RgbaFrame>, Error> flush();

private:
    struct State;
    explicit VideoDecoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zephrane::client
