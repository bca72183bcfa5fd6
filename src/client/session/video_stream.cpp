#include "client/session/video_stream.h"

#include "client/session/session.h"

namespace zephrane::client {
namespace {

// The run of packets from one key frame to the next is short (the server starts a new one
// every 30 pictures and every 10 s of a still screen); a run longer than this is dropped
// rather than held, and the next key frame starts again.
constexpr std::size_t SINCE_KEYFRAME_MAX_BYTES = 64 * 1024 * 1024;

}  // namespace

std::expected<std::vector<RgbaFrame>, Error> VideoStream::take(const protocol::VideoFrame& frame) {
    if (frame.frame_type == protocol::FrameType::Keyframe) {
        since_keyframe_.clear();
        since_keyframe_bytes_ = 0;
    }
    const bool keep = frame.frame_type == protocol::FrameType::Keyframe || !since_keyframe_.empty();
    if (keep && since_keyframe_bytes_ + frame.data.size() <= SINCE_KEYFRAME_MAX_BYTES) {
        since_keyframe_.push_back(frame);
        since_keyframe_bytes_ += frame.data.size();
    } else {
        since_keyframe_.clear();
        since_keyframe_bytes_ = 0;
    }
    auto pictures = decoder_.decode(frame);
    if (pictures && !pictures->empty()) {
        newest_ = pictures->back();
    }
    return pictures;
}

std::expected<VideoStream::Received, Error> VideoStream::next(std::optional<std::chrono::milliseconds> timeout) {
    auto frame = next_video_frame(client_, timeout);
    if (!frame) {
        return std::unexpected(frame.error());
    }
    auto pictures = take(*frame);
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
    auto pictures = take(frame);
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

std::expected<RgbaFrame, Error> VideoStream::current_picture(std::chrono::milliseconds timeout) {
    // Whatever has arrived: each wait is a millisecond, so this ends once the stream is idle.
    for (;;) {
        auto received = next(std::chrono::milliseconds(1));
        if (!received) {
            if (!is_wait_timeout(received.error())) {
                return std::unexpected(received.error());
            }
            break;
        }
    }
    if (newest_) {
        return *newest_;
    }
    return next_picture(timeout);
}

}  // namespace zephrane::client
