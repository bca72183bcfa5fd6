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

}  // namespace zephrane
