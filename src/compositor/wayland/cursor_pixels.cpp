/*
 * Sizes cursor buffers and converts filled ones to RGBA. It maps an shm format onto the
 * PixelLayout that convert_shm_pixels takes, and the alpha flag there decides whether the alpha
 * byte is kept. A conversion failure comes back as a cursor Shm error that carries the converter's
 * text.
 */
#include "compositor/wayland/cursor_pixels.h"

#include "common/log.h"
#include "compositor/wayland/shm.h"
#include "compositor/wayland/shm_format.h"

namespace zephrane::compositor {
namespace {

auto log() {
    static const auto logger = zephrane::logger("zephrane_compositor::cursor_capture");
    return logger;
}

// Only these three formats keep their alpha byte; the converter treats every other format as
// opaque.
bool has_alpha(uint32_t format) { return format == SHM_ARGB8888 || format == SHM_AR24 || format == SHM_AB24; }

PixelLayout cursor_layout(uint32_t format) {
    if (const auto known = screen_format(format)) {
        return PixelLayout{known->bytes_per_pixel, known->blue_first, has_alpha(format)};
    }
    // An unrecognised format is logged in hex and decimal, then read as 4-byte blue-first pixels
    // with alpha, so an unknown cursor still shows its shape.
    log()->warn("Unknown cursor shm format {:#x} ({}), guessing BGRA", format, format);
    return PixelLayout{4, true, true};
}

}  // namespace

// Decided apart from screen_format: any format except BG24 and RG24 counts as 4 bytes, including
// unknown ones.
uint32_t cursor_bytes_per_pixel(uint32_t format) { return format == SHM_BG24 || format == SHM_RG24 ? 3 : 4; }

std::optional<uint32_t> cursor_stride(uint32_t width, uint32_t format) {
    // Capping the width keeps the product small, for example width 1024 in ARGB8888 gives a stride
    // of 4096.
    if (width == 0 || width > MAX_CURSOR_SIDE) {
        return std::nullopt;
    }
    return width * cursor_bytes_per_pixel(format);
}

std::expected<std::vector<uint8_t>, CursorCaptureError> read_shm_to_rgba_preserving_alpha(int fd, size_t length,
                                                                                           uint32_t width,
                                                                                           uint32_t height,
                                                                                           uint32_t stride,
                                                                                           uint32_t format) {
    auto rgba = convert_shm_pixels(fd, length, width, height, stride, cursor_layout(format));
    if (!rgba) {
        return std::unexpected(CursorCaptureError::shm(rgba.error()));
    }
    return std::move(*rgba);
}

}  // namespace zephrane::compositor
