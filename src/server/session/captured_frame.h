#pragma once
// One encoded video packet on its way from the capture thread to the session loop.
#include "protocol/messages.h"

#include <cstdint>
#include <vector>

namespace zephrane::server {

struct CapturedFrame {
    std::vector<uint8_t> data;
    uint64_t timestamp_us = 0;  // capture time, microseconds since the Unix epoch
    uint16_t width = 0;
    uint16_t height = 0;
    bool is_keyframe = false;
    protocol::VideoCodec codec = protocol::VideoCodec::H264;
};

// The VideoFrame message for a packet (the packet's bytes move into the message).
protocol::VideoFrame frame_to_message(CapturedFrame frame);

}  // namespace zephrane::server
