#pragma once
// The video of a session as the client sees it: every VideoFrame the server sends, decoded
// as it arrives, so that pictures can be taken at any point of the stream.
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

private:
    Client& client_;
    StreamDecoder decoder_;
};

}  // namespace zephrane::client
