#include "client/viewer/resize_debounce.h"

#include "common/rgba_frame.h"

#include <algorithm>

namespace zephrane::client::viewer {

void ResizeDebounce::window_resized(PixelSize size, Clock::time_point now) {
    // Odd sizes would be cropped by the server anyway; 2x2 is the smallest even size.
    wanted_ = PixelSize{std::max(even_floor(size.width), 2u), std::max(even_floor(size.height), 2u)};
    changed_at_ = now;
}

std::optional<PixelSize> ResizeDebounce::due(PixelSize session, Clock::time_point now) {
    if (!wanted_ || now < changed_at_ + QUIET) {
        return std::nullopt;
    }
    const PixelSize wanted = *wanted_;
    wanted_.reset();
    if (wanted == session) {
        return std::nullopt;
    }
    return wanted;
}

std::optional<ResizeDebounce::Clock::time_point> ResizeDebounce::deadline() const {
    if (!wanted_) {
        return std::nullopt;
    }
    return changed_at_ + QUIET;
}

}  // namespace zephrane::client::viewer
