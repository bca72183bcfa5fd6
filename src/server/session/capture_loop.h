#pragma once
// The capture thread's work once its parts exist: start the compositor, report where it
// lives, then capture, encode (on an encode thread of its own, overlapping the next capture)
// and hand over pictures until told to stop, the compositor goes, or nobody takes the frames. Written against two small seams (the started compositor and
// the encoder factory) so that the real thread and a scripted one in the tests run the same
// code.
#include "codec/video_encoder.h"
#include "common/pixel_view.h"
#include "compositor/session/compositor.h"
#include "server/session/captured_frame.h"
#include "server/session/channel.h"
#include "server/session/session_settings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zephrane::server {

// Where the compositor lives, reported once when it is running.
struct CompositorDetails {
    std::string socket_name;
    uint32_t pid = 0;
    std::string runtime_dir;
    std::optional<uint64_t> start_time;
    uid_t uid = 0;  // the user it runs as
};

struct CaptureChannels {
    BoundedSender<CapturedFrame> frames;
    OneShotSender<CompositorDetails> details;
    OneShotReceiver<StopSignal> stop;
    WorkReceiver<ResizeRequest> resizes;
    std::shared_ptr<std::atomic<bool>> cursor_in_frame;
};

// A running compositor as the capture loop uses it.
class CaptureTarget {
public:
    virtual ~CaptureTarget() = default;

    virtual CompositorDetails details() const = 0;
    // The output in place, or nothing when only a change was asked for and none came; the
    // view is valid until the next capture.
    virtual std::expected<std::optional<PixelView>, compositor::CompositorError> capture(
        const compositor::CaptureRequest& request) = 0;
    virtual std::expected<void, compositor::CompositorError> resize(uint32_t width, uint32_t height) = 0;
    // The compositor process has ended (logs why).
    virtual bool gone() = 0;
    // The compositor let a wait run out of time (logs it); the session ends as if it had died.
    virtual bool hung() = 0;
    // Ends a compositor that was created for a session that gave up waiting for it, with
    // whatever was set up for it: nobody will ever attach to or close it.
    virtual void abandon() = 0;
};

// Creates or attaches to the compositor; nothing when that failed (already logged).
using StartTarget = std::function<std::unique_ptr<CaptureTarget>()>;
// An encoder for pictures of the size; the error is the fatal text that ends the thread.
using OpenEncoder =
    std::function<std::expected<std::unique_ptr<codec::VideoEncoder>, std::string>(uint32_t width, uint32_t height)>;

struct CaptureTiming {
    // One capture at most this often (about 30 frames per second).
    std::chrono::milliseconds interval{33};
    // How long one capture waits for the output to change before the loop looks at stop,
    // resize and liveness again.
    std::chrono::milliseconds change_wait{100};
    // A still output is sent again as a key frame this often, so that a picture lost on the
    // way or a decoder that missed the start is mended without a change on screen.
    std::chrono::milliseconds still_refresh{10'000};
    // A picture captured while the session took no frames for longer than this (its packets
    // would arrive that late) is dropped, and the output is taken whole again.
    std::chrono::milliseconds stale_after{100};
};

struct CaptureParts {
    StartTarget start;
    OpenEncoder open_encoder;
    // The size the output was asked for (the picture is that size cropped to even numbers).
    uint32_t width = 0;
    uint32_t height = 0;
    // Only a created compositor is ended when the session gave up on it; an attached one
    // belongs to its record.
    bool created = false;
    CaptureTiming timing{};
};

// The thread's body once its parts are given; returns when the thread ends.
void run_capture(CaptureParts parts, CaptureChannels channels);

// Microseconds since the Unix epoch; 0 if the clock reads earlier.
uint64_t unix_time_us();

}  // namespace zephrane::server
