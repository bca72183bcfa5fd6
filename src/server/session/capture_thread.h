#pragma once
// The capture and encode worker of a session: starts or attaches to the compositor, reports
// where it lives, then captures, encodes and hands over one frame every 33 ms until it is
// stopped, the compositor dies, or nobody takes its frames any more. Blocking code only; it
// owns the compositor handle and the encoder and talks to the session through channels.
#include "codec/video_encoder.h"
#include "compositor/session/compositor.h"
#include "protocol/messages.h"
#include "server/session/captured_frame.h"
#include "server/session/channel.h"
#include "server/session/session_settings.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::server {

// Where the compositor lives, reported once when it is running.
struct CompositorDetails {
    std::string socket_name;
    uint32_t pid = 0;
    std::string runtime_dir;
    std::optional<uint64_t> start_time;
    uid_t uid = 0;  // the user it runs as
};

struct CaptureSettings {
    StartKind start;
    compositor::CompositorConfig config;
    uint8_t quality = 75;  // already clamped to 1..100
    EncoderTuning tuning;  // bitrate_kbps is set by the thread from the quality
    std::vector<protocol::VideoCodec> codecs;
};

struct CaptureChannels {
    BoundedSender<CapturedFrame> frames;
    OneShotSender<CompositorDetails> details;
    OneShotReceiver<StopSignal> stop;
    WorkReceiver<ResizeRequest> resizes;
    std::shared_ptr<std::atomic<bool>> cursor_in_frame;
};

// Milliseconds between two captures (about 30 frames per second).
inline constexpr int CAPTURE_INTERVAL_MS = 33;

// The thread's body; returns when the thread ends.
void capture_thread(CaptureSettings settings, CaptureChannels channels);

// Probes the best encoder for the size and the client's codecs. The error is the fatal text
// that ends the capture thread ("No video encoder available for client-supported codecs ...").
std::expected<std::unique_ptr<codec::VideoEncoder>, std::string> init_encoder(
    const EncoderTuning& tuning, uint32_t width, uint32_t height, const std::vector<protocol::VideoCodec>& codecs);

// Microseconds since the Unix epoch; 0 if the clock reads earlier.
uint64_t unix_time_us();


}  // namespace zephrane::server
