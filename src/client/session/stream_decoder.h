#pragma once
// Decoding a session's video packets in stream order: a key frame of another codec or size
// starts a fresh decoder; packets before the first key frame are passed over.
#include "client/session/video_decoder.h"
#include "common/error.h"
#include "common/rgba_frame.h"
#include "protocol/messages.h"

#include <expected>
#include <optional>
#include <vector>

namespace zephrane::client {

class StreamDecoder {
public:
    // The pictures this packet completed.
    std::expected<std::vector<RgbaFrame>, Error> decode(const protocol::VideoFrame& frame);

private:
    std::optional<VideoDecoder> decoder_;
    protocol::VideoCodec codec_ = protocol::VideoCodec::H264;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

}  // namespace zephrane::client
