#pragma once
// Turns a stream of window sizes (a user dragging the window's edge) into one session resize
// once the window has kept its size for a moment. Sessions take even sizes only.
#include <chrono>
#include <cstdint>
#include <optional>

namespace zephrane::client::viewer {

struct PixelSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

class ResizeDebounce {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds QUIET{300};

    // The window now has this size (in pixels).
    void window_resized(PixelSize size, Clock::time_point now);
    // The size to ask for, once the window has been quiet long enough and its even size
    // differs from the session's; asked for once.
    std::optional<PixelSize> due(PixelSize session, Clock::time_point now);
    // When due() may next have an answer; nullopt while nothing waits.
    std::optional<Clock::time_point> deadline() const;

private:
    std::optional<PixelSize> wanted_;
    Clock::time_point changed_at_;
};

}  // namespace zephrane::client::viewer
