#pragma once
// The video of a session as the client sees it: every VideoFrame the server sends, decoded
// as it arrives, so that pictures can be taken at any point of the stream. The server sends
// nothing while the screen is still, so the stream also keeps what shows now: the newest
// picture and the packets from the last key frame on.
#include "client/client.h"
#include "client/session/stream_decoder.h"
#include "common/error.h"
#include "common/rgba_frame.h"
#include "protocol/messages.h"

#include <chrono>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

namespace zephrane::client {

class VideoStream {
public:
    explicit VideoStream(Client& client) : client_(client) {}

    struct Received {
        protocol::VideoFrame frame;
        std::vector<RgbaFrame> pictures;  // the pictures this packet completed
    };

    // The next frame, decoded (see StreamDecoder).
    std::expected<Received, Error> next(std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(20));

    // The next frame (decoded) or sound packet (as it came).
    std::expected<std::variant<Received, protocol::AudioChunk>, Error> next_media(
        std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(20));

    // The first picture completed from now on.
    std::expected<RgbaFrame, Error> next_picture(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // What the screen shows now: the newest picture once the frames that have already
    // arrived are decoded; before the first picture, the first one to come.
    std::expected<RgbaFrame, Error> current_picture(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // The packets received from the last key frame on, in order (empty before the first key
    // frame, or when that run of packets grew past what is kept): a recording that starts
    // with them starts with the picture on screen.
    const std::vector<protocol::VideoFrame>& since_keyframe() const { return since_keyframe_; }

private:
    // Decodes the frame and keeps what shows now.
    std::expected<std::vector<RgbaFrame>, Error> take(const protocol::VideoFrame& frame);

    Client& client_;
    StreamDecoder decoder_;
    std::optional<RgbaFrame> newest_;
    std::vector<protocol::VideoFrame> since_keyframe_;
    std::size_t since_keyframe_bytes_ = 0;
};

}  // namespace zephrane::client
