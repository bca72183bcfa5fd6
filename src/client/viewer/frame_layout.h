#pragma once
// Where the session's picture sits in the window: scaled to fit with its aspect kept and
// centred (bars on the sides that are left over), and the way back from a window position
// to a position in the picture.
#include <cstdint>

namespace zephrane::client::viewer {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The picture's place in a window of the given size; empty when either is empty.
Rect fit_frame(int window_width, int window_height, uint32_t frame_width, uint32_t frame_height);

struct FramePoint {
    double x = 0;
    double y = 0;
};

// The picture position under window position (x, y), clamped to the picture (a pointer on
// the bars is at the picture's edge). `placed` is fit_frame's answer for the same sizes.
FramePoint window_to_frame(const Rect& placed, uint32_t frame_width, uint32_t frame_height, double x, double y);

}  // namespace zephrane::client::viewer
