/*
 * Keeps the steady-clock times of shown pictures and the latest capture-to-show latency. line()
 * discards times older than one second and counts what is left.
 */
#include "client/viewer/frame_stats.h"

#include <fmt/format.h>

namespace zephrane::client::viewer {

void FrameStats::shown(Clock::time_point now, uint64_t capture_us, uint64_t now_us) {
    shown_.push_back(now);
    // Computed signed, so a sender clock that runs ahead of ours gives a negative latency rather
    // than a huge one.
    latency_ms_ = (static_cast<int64_t>(now_us) - static_cast<int64_t>(capture_us)) / 1000;
}

std::string FrameStats::line(Clock::time_point now) {
    while (!shown_.empty() && now - shown_.front() > std::chrono::seconds(1)) {
        shown_.pop_front();
    }
    return fmt::format("{} fps {} ms", shown_.size(), latency_ms_);
}

uint64_t unix_now_us() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

}  // namespace zephrane::client::viewer
