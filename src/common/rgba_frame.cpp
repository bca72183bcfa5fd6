/*
 * Crops RGBA frames down to even dimensions in place, compacting the rows when the width shrinks
 * and then truncating the buffer.
 */
#include "common/rgba_frame.h"

#include <cstring>

namespace zephrane {

// Clears the lowest bit: 7 becomes 6 and 8 stays 8.
uint32_t even_floor(uint32_t n) { return n & ~1u; }

void crop_to_even(RgbaFrame& frame) {
    const uint32_t width = even_floor(frame.width);
    const uint32_t height = even_floor(frame.height);
    if (width == frame.width && height == frame.height) {
        return;
    }
    if (width != frame.width) {
        // Rows move left in place: each destination row starts before its source row.
        const size_t src_stride = size_t{frame.width} * 4;
        const size_t dst_stride = size_t{width} * 4;
        // Row 0 already starts at offset 0, so moving begins at row 1.
        for (uint32_t y = 1; y < height; ++y) {
            std::memmove(frame.data.data() + y * dst_stride, frame.data.data() + y * src_stride, dst_stride);
        }
    }
    frame.data.resize(size_t{width} * height * 4);
    frame.width = width;
    frame.height = height;
}

}  // namespace zephrane
