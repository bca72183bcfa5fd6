/*
 * Polls the compositor's cursor image every 50 ms on a worker thread and sends each changed shape
 * to the session loop. A fingerprint over size, hotspot, visibility and pixels decides whether a
 * shape changed. While the shared cursor_in_frame flag is set, nothing is captured and the thread
 * only waits 200 ms at a time. StopWatch wraps the stop one-shot, so both the loop test and each
 * pause end the thread as soon as a stop signal arrives.
 */
#include "server/session/cursor_watch.h"

#include <array>
#include <chrono>
#include <thread>

#include "common/log.h"
#include "common/log_text.h"
#include "common/siphash.h"
#include "compositor/wayland/cursor_capture.h"

namespace zephrane::server {
namespace {

using namespace std::chrono_literals;

constexpr auto POLL_PERIOD = 50ms;
constexpr auto IDLE_PERIOD = 200ms;

auto log() { return logger("zephrane_server::transport"); }

// Writes `value` least significant byte first, independent of host byte order. For example, the
// 32-bit value 0x01020304 is written as the bytes 04 03 02 01.
template <class T>
void write_le(SipHasher& hasher, T value) {
    std::array<uint8_t, sizeof(T)> bytes{};
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
    hasher.write(bytes);
}

// The stop one-shot, looked at between captures. Its pause doubles as the wait for a stop
// signal, so that a stopping session is not kept waiting for a whole period.
class StopWatch {
public:
    explicit StopWatch(OneShotReceiver<StopSignal> stop) : stop_(std::move(stop)) {}

    bool stop_requested() {
        if (!open_) {
            return false;
        }
        auto polled = stop_.try_take();
        // Once the channel is seen closed, later calls return false without touching the receiver.
        open_ = !polled.is_closed();
        return polled.is_ready();
    }

    // Sleeps for `period`; true when a stop signal arrived meanwhile.
    bool pause(std::chrono::steady_clock::duration period) {
        if (!open_) {
            // Closed without a signal: nothing to wait on, only the time to let pass.
            std::this_thread::sleep_for(period);
            return false;
        }
        // The wait returns early when the signal arrives, so a stop is noticed mid-period.
        auto polled = stop_.wait_until(std::chrono::steady_clock::now() + period);
        if (polled.is_closed()) {
            open_ = false;
            // A closed channel can end the wait early. The extra sleep keeps the loop from
            // spinning at full speed.
            std::this_thread::sleep_for(period);
        }
        return polled.is_ready();
    }

private:
    OneShotReceiver<StopSignal> stop_;
    bool open_ = true;
};

}  // namespace

uint64_t cursor_shape_fingerprint(const protocol::CursorUpdate& update) {
    SipHasher hasher(1, 3, 0, 0);
    write_le(hasher, update.width);
    write_le(hasher, update.height);
    write_le(hasher, static_cast<uint32_t>(update.hotspot_x));
    write_le(hasher, static_cast<uint32_t>(update.hotspot_y));
    write_le(hasher, static_cast<uint8_t>(update.visible ? 1 : 0));
    // The length goes in before the pixels, so images of different byte counts never feed the
    // hasher the same sequence.
    write_le(hasher, static_cast<uint64_t>(update.image_rgba.size()));
    hasher.write(update.image_rgba);
    return hasher.finish();
}

void cursor_watch_thread(std::string socket_name, std::string runtime_dir, compositor::CompositorPeer peer,
                         BoundedSender<protocol::CursorUpdate> updates, OneShotReceiver<StopSignal> stop,
                         std::shared_ptr<std::atomic<bool>> cursor_in_frame) {
    auto capturer = compositor::CursorCapturer::connect(socket_name, runtime_dir, peer);
    if (!capturer) {
        log()->warn("Cursor shape capture unavailable ({}) - client-side cursor mode will fall back to its generic "
                    "placeholder",
                    capturer.error().to_string());
        return;
    }
    log()->info("Cursor shape watch started on {}", printable(socket_name));

    StopWatch stop_watch(std::move(stop));
    // This is the fingerprint of the last shape the session loop accepted. It changes only after a
    // successful send.
    uint64_t last_sent = 0;
    while (!stop_watch.stop_requested()) {
        // No capture runs while the flag is set. A shape change in that time is still sent once
        // the flag clears, because `last_sent` is kept.
        if (cursor_in_frame->load()) {
            if (stop_watch.pause(IDLE_PERIOD)) {
                break;
            }
            continue;
        }
        auto captured = capturer->capture_cursor();
        if (!captured) {
            // A lost session ends the watch, whereas a single failed capture is only logged and
            // polled again.
            if (capturer->lost()) {
                // Polling on would only repeat this error: the watch ends once.
                log()->info("Cursor shape watch lost its capture session: {}", captured.error().to_string());
                break;
            }
            log()->debug("Cursor capture failed: {}", captured.error().to_string());
        } else if (const uint64_t fingerprint = cursor_shape_fingerprint(*captured); fingerprint != last_sent) {
            // send fails once the receiver is gone, and then the thread ends.
            if (!updates.send(std::move(*captured))) {
                break;
            }
            last_sent = fingerprint;
        }
        if (stop_watch.pause(POLL_PERIOD)) {
            break;
        }
    }
    log()->info("Cursor shape watch thread exiting");
}

}  // namespace zephrane::server
