/*
 * Letterboxes the picture in the window. fit_frame scales the picture to the largest size that
 * fits with its aspect kept and centres it, and window_to_frame maps a window position back
 * through that rectangle into picture coordinates.
 */
#include "client/viewer/frame_layout.h"

#include <algorithm>
#include <cmath>

namespace zephrane::client::viewer {

Rect fit_frame(int window_width, int window_height, uint32_t frame_width, uint32_t frame_height) {
    if (window_width <= 0 || window_height <= 0 || frame_width == 0 || frame_height == 0) {
        return {};
    }
    // Compare the two aspect ratios without rounding: width/height against fw/fh.
    const auto wide = static_cast<uint64_t>(window_width) * frame_height;
    const auto tall = static_cast<uint64_t>(window_height) * frame_width;
    Rect placed;
    // Example: a 1920x1080 window and a 1280x1024 picture give wide 1,966,080 ≥ tall 1,382,400, so
    // height 1080, width 1350 and x offset 285.
    if (wide >= tall) {  // the window is wider than the picture: bars left and right
        placed.height = window_height;
        placed.width = static_cast<int>(std::lround(static_cast<double>(tall) / frame_height));
    } else {
        placed.width = window_width;
        placed.height = static_cast<int>(std::lround(static_cast<double>(wide) / frame_width));
    }
    placed.width = std::max(placed.width, 1);
    placed.height = std::max(placed.height, 1);
    placed.x = (window_width - placed.width) / 2;
    placed.y = (window_height - placed.height) / 2;
    return placed;
}

FramePoint window_to_frame(const Rect& placed, uint32_t frame_width, uint32_t frame_height, double x, double y) {
    if (placed.width <= 0 || placed.height <= 0 || frame_width == 0 || frame_height == 0) {
        return {};
    }
    const double fx = (x - placed.x) * frame_width / placed.width;
    const double fy = (y - placed.y) * frame_height / placed.height;
    // Clamping at size minus one keeps the point on the last pixel. In that example, window x 1635
    // maps to 1280 and becomes 1279.
    return {std::clamp(fx, 0.0, frame_width - 1.0), std::clamp(fy, 0.0, frame_height - 1.0)};
}

}  // namespace zephrane::client::viewer
