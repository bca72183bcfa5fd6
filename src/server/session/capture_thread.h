#pragma once
// The capture and encode worker of a session: starts or attaches to the compositor, reports
// where it lives, then captures, encodes and hands over the output's pictures as it changes
// (one every 33 ms at most) until it is stopped, the compositor dies, or nobody takes its
// frames any more. Blocking code only; it owns the compositor handle and the encoder and
// talks to the session through channels. The loop itself is run_capture (capture_loop.h);
// this file gives it the real compositor and encoders.
#include "codec/video_encoder.h"
#include "compositor/session/compositor.h"
#include "protocol/messages.h"
#include "server/session/capture_loop.h"
#include "server/session/session_settings.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::server {

struct CaptureSettings {
    StartKind start;
    compositor::CompositorConfig config;
    uint8_t quality = 75;  // already clamped to 1..100
    EncoderTuning tuning;  // bitrate_kbps is set by the thread from the quality
    std::vector<protocol::VideoCodec> codecs;
};

// The thread's body; returns when the thread ends.
void capture_thread(CaptureSettings settings, CaptureChannels channels);

// Probes the best encoder for the size and the client's codecs. The error is the fatal text
// that ends the capture thread ("No video encoder available for client-supported codecs ...").
std::expected<std::unique_ptr<codec::VideoEncoder>, std::string> init_encoder(
    const EncoderTuning& tuning, uint32_t width, uint32_t height, const std::vector<protocol::VideoCodec>& codecs);

}  // namespace zephrane::server
