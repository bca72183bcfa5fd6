#pragma once
// One captured picture: 4 bytes per pixel (R, G, B, A), rows packed top to bottom.
#include <cstdint>
#include <vector>

namespace zephrane {

struct RgbaFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> data;  // width * height * 4 bytes
};

// Encoders with 4:2:0 chroma (H.264, H.265, AV1) refuse odd sizes, and clients resize their
// windows to any size: drop an odd last column and/or row so every size can be encoded.
uint32_t even_floor(uint32_t n);
void crop_to_even(RgbaFrame& frame);

}  // namespace zephrane
