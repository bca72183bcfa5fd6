/*
 * Turns an encoded packet into its VideoFrame message. The packet is taken by value so its bytes
 * move into the message instead of being copied.
 */
#include "server/session/captured_frame.h"

#include <utility>

namespace zephrane::server {

protocol::VideoFrame frame_to_message(CapturedFrame frame) {
    return protocol::VideoFrame{
        .timestamp_us = frame.timestamp_us,
        .frame_type = frame.is_keyframe ? protocol::FrameType::Keyframe : protocol::FrameType::Inter,
        .width = frame.width,
        .height = frame.height,
        .codec = frame.codec,
        .data = std::move(frame.data),
    };
}

}  // namespace zephrane::server
