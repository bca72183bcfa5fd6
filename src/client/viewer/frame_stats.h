#pragma once
// The viewer's status line: pictures shown per second and how old the latest one was when
// shown, from its capture time stamp (meaningful when both machines' clocks agree).
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace zephrane::client::viewer {

class FrameStats {
public:
    using Clock = std::chrono::steady_clock;

    // A picture captured at capture_us (microseconds since the Unix epoch) shown at `now`,
    // which was now_us on the wall clock.
    void shown(Clock::time_point now, uint64_t capture_us, uint64_t now_us);
    // "30 fps 12 ms": pictures in the last second, latency of the latest one.
    std::string line(Clock::time_point now);

private:
    std::deque<Clock::time_point> shown_;
    int64_t latency_ms_ = 0;
};

// Microseconds since the Unix epoch now (0 before it).
uint64_t unix_now_us();

}  // namespace zephrane::client::viewer
