/*
 * Turns a session's VideoFrame packets into RGBA pictures, replacing the VideoDecoder only at a
 * key frame whose codec or size differs from the current one.
 */
#include "client/session/stream_decoder.h"

namespace zephrane::client {

std::expected<std::vector<RgbaFrame>, Error> StreamDecoder::decode(const protocol::VideoFrame& frame) {
    const auto codec = frame.codec.value_or(protocol::VideoCodec::H264);
    if (frame.frame_type == protocol::FrameType::Keyframe &&
        (!decoder_ || codec != codec_ || frame.width != width_ || frame.height != height_)) {
        auto decoder = VideoDecoder::create(codec);
        if (!decoder) {
            return std::unexpected(decoder.error());
        }
        decoder_ = std::move(*decoder);
        codec_ = codec;
        width_ = frame.width;
        height_ = frame.height;
    }
    // Until some key frame has created a decoder, packets yield an empty list rather than an
    // error.
    if (!decoder_) {
        return std::vector<RgbaFrame>{};
    }
    return decoder_->decode(frame.data);
}

}  // namespace zephrane::client
