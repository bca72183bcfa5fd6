#pragma once
// What the capture code knows about wl_shm pixel formats. A format value is 0 for
// ARGB8888, 1 for XRGB8888 and otherwise the DRM fourcc code.
#include <cstdint>
#include <optional>
#include <string_view>

namespace zephrane::compositor {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

inline constexpr uint32_t SHM_ARGB8888 = 0;
inline constexpr uint32_t SHM_XRGB8888 = 1;
inline constexpr uint32_t SHM_AR24 = fourcc('A', 'R', '2', '4');
inline constexpr uint32_t SHM_XR24 = fourcc('X', 'R', '2', '4');
inline constexpr uint32_t SHM_AB24 = fourcc('A', 'B', '2', '4');
inline constexpr uint32_t SHM_XB24 = fourcc('X', 'B', '2', '4');
inline constexpr uint32_t SHM_BG24 = fourcc('B', 'G', '2', '4');
inline constexpr uint32_t SHM_RG24 = fourcc('R', 'G', '2', '4');

// How a capture treats an offered format: 4-byte formats are preferred over 3-byte ones;
// anything else cannot be converted.
enum class FormatClass { FourBytes, ThreeBytes, Unsupported };

// One of the eight formats the screen capture converts.
struct ScreenFormat {
    uint32_t value;
    std::string_view offer_name;    // as logged for a buffer offer, e.g. "XRGB8888"
    std::string_view capture_name;  // as logged at the first capture, e.g. "XRGB8888(XR24)"
    uint32_t bytes_per_pixel;       // 4 or 3
    bool blue_first;                // memory order B, G, R (else R, G, B)
};

std::optional<ScreenFormat> screen_format(uint32_t value);
FormatClass format_class(uint32_t value);
// The offer log name, "unknown" outside the eight.
std::string_view offer_name(uint32_t value);
// "[4bpp]", "[3bpp]" or "[unsupported]".
std::string_view class_tag(FormatClass format_class);
// Whether the value is one of the formats the wl_shm protocol defines.
bool is_valid_shm_format(uint32_t value);

}  // namespace zephrane::compositor
