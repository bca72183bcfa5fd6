#pragma once
// A picture in memory owned by someone else (a capture's shared memory, an RgbaFrame), read
// in place: the encoder converts straight from it.
#include <cstdint>

#include "common/rgba_frame.h"

namespace zephrane {

struct PixelView {
    const uint8_t* data = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;           // bytes from one row to the next, at least width x bytes_per_pixel
    uint32_t bytes_per_pixel = 4;  // 3 or 4; a fourth byte (padding or alpha) is ignored
    bool blue_first = true;        // memory order B, G, R (else R, G, B)
};

// The frame's pixels as a view (R, G, B, A order); valid while the frame lives unchanged.
inline PixelView view_of(const RgbaFrame& frame) {
    return PixelView{frame.data.data(), frame.width, frame.height, frame.width * 4, 4, false};
}

// The same pixels without an odd last column and row (see even_floor).
inline PixelView even_cropped(PixelView view) {
    view.width = even_floor(view.width);
    view.height = even_floor(view.height);
    return view;
}

}  // namespace zephrane
