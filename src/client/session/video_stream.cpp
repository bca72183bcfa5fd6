#include "client/session/video_stream.h"

#include "client/session/session.h"

namespace zephrane::client {

std::expected<VideoStream::Received, Error> VideoStream::next(std::optional<std::chrono::milliseconds> timeout) {
    auto frame = next_video_frame(client_, timeout);
    if (!frame) {
        return std::unexpected(frame.error());
    }
    auto pictures = decoder_.decode(*frame);
    if (!pictures) {
        return std::unexpected(pictures.error());
    }
    return Received{std::move(*frame), std::move(*pictures)};
}

std::expected<std::variant<VideoStream::Received, protocol::AudioChunk>, Error> VideoStream::next_media(
    std::optional<std::chrono::milliseconds> timeout) {
    auto media = client::next_media(client_, timeout);
    if (!media) {
        return std::unexpected(media.error());
    }
    if (auto* chunk = std::get_if<protocol::AudioChunk>(&*media)) {
        return std::move(*chunk);
    }
    auto frame = std::get<protocol::VideoFrame>(std::move(*media));
    auto pictures = decoder_.decode(frame);
    if (!pictures) {
        return std::unexpected(pictures.error());
    }
    return Received{std::move(frame), std::move(*pictures)};
}

std::expected<RgbaFrame, Error> VideoStream::next_picture(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::unexpected(Error("timed out waiting for a decoded picture"));
        }
        auto received = next(left);
        if (!received) {
            return std::unexpected(received.error());
        }
        if (!received->pictures.empty()) {
            return std::move(received->pictures.front());
        }
    }
}

}  // namespace zephrane::client
