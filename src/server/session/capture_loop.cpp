#include "server/session/capture_loop.h"

#include "codec/encoder_backend.h"
#include "common/log.h"
#include "common/rgba_frame.h"
#include "server/session/captured_frame.h"
#include "server/session/encode_worker.h"

#include <thread>
#include <utility>
#include <vector>

namespace zephrane::server {
namespace {

auto transport_log() { return logger("zephrane_server::transport"); }

using Clock = std::chrono::steady_clock;

// The stop one-shot, looked at without waiting. Once it closed without a signal it is no
// longer consulted.
bool stop_requested(OneShotReceiver<StopSignal>& stop) {
    if (!stop.valid()) {
        return false;
    }
    auto polled = stop.try_take();
    if (polled.is_ready()) {
        return true;
    }
    if (polled.is_closed()) {
        stop.reset();
    }
    return false;
}

// The last of the pending resize requests, if any.
std::optional<ResizeRequest> latest_resize(WorkReceiver<ResizeRequest>& resizes) {
    std::optional<ResizeRequest> latest;
    for (auto polled = resizes.try_pop(); polled.is_ready(); polled = resizes.try_pop()) {
        latest = polled.take();
    }
    return latest;
}

// Capture and encoding overlap: while the encode thread encodes one picture, this thread
// captures the next. The packets of a picture are handed over before the next picture goes to
// the encoder, so order is kept, and a full frames queue still holds this thread (and so the
// capturing) up.
class CaptureLoop {
public:
    CaptureLoop(CaptureParts& parts, CaptureChannels& channels, CaptureTarget& target,
                std::unique_ptr<codec::VideoEncoder> encoder)
        : parts_(parts), channels_(channels), target_(target), output_{parts.width, parts.height},
          width_(even_floor(parts.width)), height_(even_floor(parts.height)), encoder_(std::move(encoder)) {}

    // True when the loop ended because no encoder could be opened (the thread then ends at
    // once, without its closing line).
    bool fatal() const { return fatal_; }

    void run() {
        auto log = transport_log();
        for (;;) {
            if (stop_requested(channels_.stop)) {
                log->info("Capture thread received stop signal");
                return;
            }
            if (target_.gone()) {
                return;
            }
            apply_resize();
            if (target_.hung()) {
                return;
            }
            const auto started = Clock::now();
            auto captured = capture();
            // The picture before this one is encoded meanwhile: its packets go first.
            if (!deliver_encoded()) {
                return;
            }
            if (!captured) {
                if (target_.gone() || target_.hung()) {
                    return;
                }
                log->warn("{}", captured.error());
                pace(started);
                continue;
            }
            auto started_encode = start_encode(*captured);
            if (!started_encode) {
                if (fatal_) {
                    return;
                }
                log->warn("{}", started_encode.error());
                continue;
            }
            if (*started_encode) {
                pace(started);
            }
        }
    }

private:
    struct Captured {
        std::optional<PixelView> pixels;  // none: nothing changed
        uint64_t timestamp = 0;           // when it was taken, for its packets
    };

    // The output as it is for the first picture, after a picture that could not be encoded
    // and when the cursor goes into or out of the picture (so every session starts from a
    // whole key frame and nothing waits for the next change); else only once it changed.
    std::expected<Captured, std::string> capture() {
        const bool overlay = channels_.cursor_in_frame->load();
        const bool whole = !encoded_any_ || resend_ || overlay != last_overlay_;
        auto pixels = target_.capture(compositor::CaptureRequest{
            .overlay_cursor = overlay, .only_changed = !whole, .change_wait = parts_.timing.change_wait});
        if (!pixels) {
            return std::unexpected("Frame capture failed: " + pixels.error().to_string());
        }
        last_overlay_ = overlay;
        if (pixels->has_value()) {
            resend_ = false;  // this picture is whole; should it fail too, it is asked for again
        }
        return Captured{*pixels, unix_time_us()};
    }

    // Gives the encode thread the captured picture, or the last one again as a key frame once
    // the output has been still for the refresh time. True when a picture went to the encoder;
    // false when there was none to encode. A picture that waited behind a full frames queue
    // (the session not taking frames) for longer than the stale time is dropped, and the output
    // is taken whole next time.
    std::expected<bool, std::string> start_encode(const Captured& captured) {
        bool keyframe = false;
        if (captured.pixels) {
            if (held_up_ > parts_.timing.stale_after) {
                resend_ = true;
                return false;
            }
            const PixelView view = even_cropped(*captured.pixels);
            if ((view.width != width_ || view.height != height_) && !reinit_encoder(view.width, view.height)) {
                return std::unexpected("no encoder");
            }
            // Read before the next capture reuses the picture's memory.
            if (auto loaded = encoder_->load_pixels(view); !loaded) {
                resend_ = true;
                return std::unexpected("Video encode failed: " + codec::to_string(loaded.error()));
            }
        } else if (last_sent_ && Clock::now() - *last_sent_ >= parts_.timing.still_refresh) {
            keyframe = true;
        } else {
            return false;  // nothing changed: nothing to send
        }
        worker_.start(EncodeJob{encoder_.get(), captured.timestamp, keyframe});
        encoded_any_ = true;
        return true;
    }

    // Hands over the packets of the picture being encoded, once it is; false once the session
    // loop is gone. A picture that failed to encode is logged and taken whole again.
    bool deliver_encoded() {
        held_up_ = Clock::duration::zero();
        if (!worker_.busy()) {
            return true;
        }
        auto packets = worker_.finish();
        if (!packets) {
            resend_ = true;
            transport_log()->warn("Video encode failed: {}", codec::to_string(packets.error()));
            return true;
        }
        const auto handing = Clock::now();
        if (!hand_over(std::move(*packets))) {
            return false;
        }
        last_sent_ = Clock::now();
        held_up_ = *last_sent_ - handing;
        return true;
    }

    // Requests are compared with the size last asked of the output, not with the picture's
    // (an odd size is cropped to even numbers in the picture), so a repeated request does
    // nothing.
    void apply_resize() {
        auto request = latest_resize(channels_.resizes);
        if (!request || *request == output_) {
            return;
        }
        auto resized = target_.resize(request->width, request->height);
        if (resized) {
            transport_log()->info("Compositor output resized to {}x{}", request->width, request->height);
            output_ = *request;
        } else {
            transport_log()->warn("Compositor resize failed: {}", resized.error().to_string());
        }
    }

    // A new encoder for a new capture size (the encode thread is idle: every earlier picture
    // was handed over); false when none could be opened (already logged).
    bool reinit_encoder(uint32_t width, uint32_t height) {
        transport_log()->info("Capture dims changed {}x{} \u2192 {}x{}, reinitializing encoder", width_, height_, width,
                              height);
        (void)encoder_->flush();
        encoder_.reset();
        auto encoder = parts_.open_encoder(width, height);
        if (!encoder) {
            transport_log()->error("{}", encoder.error());
            fatal_ = true;
            return false;
        }
        encoder_ = std::move(*encoder);
        width_ = width;
        height_ = height;
        if (even_floor(output_.width) != width || even_floor(output_.height) != height) {
            // The output has another size than last asked (an attach to a session resized
            // before, or a compositor that chose its own): that size is the one to compare with.
            output_ = {width, height};
        }
        return true;
    }

    // Sends the packets one by one, each stamped with its picture's capture time; false once
    // the session loop is gone.
    bool hand_over(std::vector<codec::EncodedFrame> packets) {
        auto log = transport_log();
        const auto codec = codec::codec_of(encoder_->backend());
        for (auto& packet : packets) {
            log->debug("{}: {} bytes", packet.is_keyframe ? "keyframe" : "frame", packet.data.size());
            if (!channels_.frames.send(CapturedFrame{std::move(packet.data), packet.timestamp,
                                                     static_cast<uint16_t>(width_), static_cast<uint16_t>(height_),
                                                     packet.is_keyframe, codec})) {
                return false;
            }
        }
        return true;
    }

    void pace(Clock::time_point started) const {
        const auto next = started + parts_.timing.interval;
        if (Clock::now() < next) {
            std::this_thread::sleep_until(next);
        }
    }

    CaptureParts& parts_;
    CaptureChannels& channels_;
    CaptureTarget& target_;
    ResizeRequest output_;  // the size last asked of the output
    uint32_t width_;        // the picture's size, which the encoder takes
    uint32_t height_;
    std::unique_ptr<codec::VideoEncoder> encoder_;
    EncodeWorker worker_;   // after the encoder: ends (waiting for its job) before the encoder goes
    bool fatal_ = false;
    std::optional<Clock::time_point> last_sent_;  // when packets last went to the session
    bool encoded_any_ = false;                    // a picture went to the encoder
    bool last_overlay_ = false;                   // the cursor was asked into the last picture
    bool resend_ = false;                         // a picture was lost since the last whole one
    Clock::duration held_up_{};                   // how long the last hand-over waited for room
};

}  // namespace

uint64_t unix_time_us() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) {
        return 0;
    }
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

void run_capture(CaptureParts parts, CaptureChannels channels) {
    auto log = transport_log();
    auto target = parts.start();
    if (!target) {
        log->info("Capture thread exiting");
        return;
    }
    const CompositorDetails details = target->details();
    if (!channels.details.send(CompositorDetails(details)) && parts.created) {
        // The session gave up waiting (start-up time-out) before this compositor came up: it
        // has no registry record, so nobody could ever attach to or close it. End it now.
        log->warn("Compositor (pid {}) started after the session gave up; terminating it", details.pid);
        target->abandon();
        log->info("Capture thread exiting");
        return;
    }
    auto encoder = parts.open_encoder(even_floor(parts.width), even_floor(parts.height));
    if (!encoder) {
        // Fatal for this thread only: it ends at once, which closes the frames queue.
        log->error("{}", encoder.error());
        return;
    }
    CaptureLoop loop(parts, channels, *target, std::move(*encoder));
    loop.run();
    if (!loop.fatal()) {
        log->info("Capture thread exiting");
    }
}

}  // namespace zephrane::server
