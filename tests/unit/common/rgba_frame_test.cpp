/*
 * Checks crop_to_even. Every test pixel stores its own x in red and its y in green. After an odd
 * last column or row is dropped, each kept pixel must still hold its own coordinates, which shows
 * that rows were repacked at the new width and not shifted.
 */
#include "common/rgba_frame.h"

#include <gtest/gtest.h>

namespace zephrane {
namespace {

// A frame whose every pixel encodes its own position, so a crop that shifts rows shows.
RgbaFrame numbered(uint32_t width, uint32_t height) {
    // Four bytes a pixel; the width is widened to size_t before multiplying so the product is not
    // computed in 32 bits.
    RgbaFrame frame{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &frame.data[(size_t{y} * width + x) * 4];
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = 7;
            p[3] = 255;
        }
    }
    return frame;
}

TEST(CropToEven, KeepsEveryRemainingPixelInPlace) {
    struct Case {
        uint32_t width, height, want_width, want_height;
    };
    // A 1x1 frame crops to 0x0, an empty frame.
    for (auto c : {Case{5, 3, 4, 2}, Case{5, 4, 4, 4}, Case{4, 3, 4, 2}, Case{6, 4, 6, 4}, Case{1, 1, 0, 0}}) {
        auto frame = numbered(c.width, c.height);
        crop_to_even(frame);
        ASSERT_EQ(frame.width, c.want_width);
        ASSERT_EQ(frame.height, c.want_height);
        ASSERT_EQ(frame.data.size(), size_t{c.want_width} * c.want_height * 4);
        for (uint32_t y = 0; y < frame.height; ++y) {
            for (uint32_t x = 0; x < frame.width; ++x) {
                // The index uses the cropped width, so any row that kept its old stride would read
                // the wrong coordinates.
                const uint8_t* p = &frame.data[(size_t{y} * frame.width + x) * 4];
                ASSERT_EQ(p[0], x) << c.width << "x" << c.height << " at " << x << "," << y;
                ASSERT_EQ(p[1], y) << c.width << "x" << c.height << " at " << x << "," << y;
            }
        }
    }
}

}  // namespace
}  // namespace zephrane
