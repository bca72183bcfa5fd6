#pragma once
// The cursor image formats: how wide a pixel is in the buffer we hand the compositor, and the
// conversion of a filled buffer to RGBA that keeps the alpha channel.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "compositor/wayland/cursor_capture_error.h"

namespace zephrane::compositor {

// The largest cursor image side we map. Cursor themes top out at 256 pixels; 1024 leaves room
// for scaled outputs while keeping one capture at 4 MiB, far from any size overflow.
inline constexpr uint32_t MAX_CURSOR_SIDE = 1024;

// 3 for BG24 and RG24, 4 for every other format.
uint32_t cursor_bytes_per_pixel(uint32_t format);

// The row stride of a width-pixel cursor buffer in `format`; nullopt when width is 0 or
// beyond MAX_CURSOR_SIDE, so that no stride or size computed from it can overflow.
std::optional<uint32_t> cursor_stride(uint32_t width, uint32_t format);

// Maps `length` bytes of `fd` read-only and converts width x height pixels to RGBA, keeping
// the alpha byte of the formats that have one (ARGB8888, AR24, AB24) and making the others
// opaque. An unknown format is read as 4-byte BGRA after a warning. Never reads outside the
// mapping; the error is Shm ("mmap failed: " and the error text, or why the buffer does not fit).
std::expected<std::vector<uint8_t>, CursorCaptureError> read_shm_to_rgba_preserving_alpha(int fd, size_t length,
                                                                                           uint32_t width,
                                                                                           uint32_t height,
                                                                                           uint32_t stride,
                                                                                           uint32_t format);

}  // namespace zephrane::compositor
