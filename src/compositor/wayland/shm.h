#pragma once
// Shared memory for captures: anonymous memory files, wl_shm buffers on them, and the
// conversion of a filled buffer to RGBA.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/pixel_view.h"
#include "common/unique_fd.h"
#include "compositor/wayland/capture_error.h"
#include "compositor/wayland/wl_proxy.h"

namespace zephrane::compositor {

// An anonymous memory file ("zephrane-shm", close-on-exec) of `size` bytes.
std::expected<UniqueFd, CaptureError> create_memfd(size_t size);

// A read-only shared mapping of a whole file, unmapped when dropped.
class ShmMapping {
public:
    ShmMapping() = default;
    ShmMapping(int fd, size_t length);
    ShmMapping(ShmMapping&& other) noexcept;
    ShmMapping& operator=(ShmMapping&& other) noexcept;
    ~ShmMapping();

    // Null when the mapping failed.
    const uint8_t* data() const { return data_; }
    size_t length() const { return length_; }
    // Why the mapping failed: "mmap failed: " and the system's error text.
    std::string failure() const;

private:
    const uint8_t* data_ = nullptr;
    size_t length_ = 0;
    int error_ = 0;  // errno of a failed mmap
};

// A wl_shm buffer and what backs it. Dropping it unmaps the memory, destroys the buffer,
// then the pool, then closes the memory file.
struct ShmBuffer {
    UniqueFd fd;
    WlProxy<wl_shm_pool> pool;
    WlProxy<wl_buffer> buffer;
    size_t size = 0;  // stride * height
    ShmMapping mapping;  // kept for buffers read again and again (see map_shm_buffer)
};

// Maps the buffer's memory read-only, once; a buffer that is filled frame after frame is
// read through the same mapping every time. The error is a Shm error ("mmap failed: " and the error text).
std::expected<void, CaptureError> map_shm_buffer(ShmBuffer& buffer);

// The check before reading width x height pixels of `bytes_per_pixel` bytes, rows `stride`
// bytes apart, from `length` mapped bytes of `fd`: refuses a stride below width x bytes per
// pixel, and a mapping or file (whose pages past its end cannot be read: SIGBUS) shorter
// than stride x height. The error is the detail of the caller's Shm error.
std::expected<void, std::string> check_shm_bounds(int fd, size_t length, uint32_t width, uint32_t height,
                                                  uint32_t stride, uint32_t bytes_per_pixel);

// A memory file of stride * height bytes, a pool of that size on `shm` and a buffer at
// offset 0 in `format`. A format outside the wl_shm enumeration fails with
// "unknown format <value>" before anything is created; so does a size the protocol cannot
// carry (zero, or beyond its 32-bit signed fields), which would otherwise end the
// connection with a protocol error.
std::expected<ShmBuffer, CaptureError> create_shm_buffer(wl_shm* shm, uint32_t width, uint32_t height,
                                                          uint32_t stride, uint32_t format);

// How the bytes of one source pixel become R, G, B, A.
struct PixelLayout {
    uint32_t bytes_per_pixel = 4;  // 3 or 4
    bool blue_first = true;        // memory order B, G, R (else R, G, B)
    bool keep_alpha = false;       // the fourth byte is alpha; else every output alpha is 255
};

// The view's pixels as packed RGBA, the fourth byte (padding or alpha) taken along when
// `keep_alpha` is set, else 255. The view's bounds must have been checked.
std::vector<uint8_t> rgba_from_view(const PixelView& view, bool keep_alpha);

// Maps `length` bytes of `fd` read-only and converts width x height pixels laid out as
// `layout` to RGBA, rows `stride` bytes apart. Never reads outside the mapping or past the
// end of the file: a stride below width x bytes per pixel, or a mapping or file shorter than
// stride x height, is refused. The error is the detail of the caller's Shm error
// ("mmap failed: " and the error text when the mapping fails).
std::expected<std::vector<uint8_t>, std::string> convert_shm_pixels(int fd, size_t length, uint32_t width,
                                                                     uint32_t height, uint32_t stride,
                                                                     PixelLayout layout);

// Maps `length` bytes of `fd` read-only and converts width x height pixels in one of the
// eight screen formats to RGBA (alpha always 255), rows `stride` bytes apart. Never reads
// outside the mapping or past the end of the file: a stride below width x bytes per pixel,
// or a mapping or file shorter than stride x height, gives a Shm error.
std::expected<std::vector<uint8_t>, CaptureError> read_shm_to_rgba(int fd, size_t length, uint32_t width,
                                                                    uint32_t height, uint32_t stride,
                                                                    uint32_t format);

}  // namespace zephrane::compositor
