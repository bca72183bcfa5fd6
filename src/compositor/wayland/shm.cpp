/*
 * Provides the shared memory used for capture: a memfd sized stride times height, a wl_shm pool
 * and buffer over it, a read-only mapping owned by ShmMapping, bounds checks, and conversion of 3-
 * or 4-byte pixels into tightly packed RGBA. A capture path calls create_shm_buffer, then
 * map_shm_buffer, runs check_shm_bounds before reading, and converts with rgba_from_view.
 * convert_shm_pixels and read_shm_to_rgba map a given descriptor for one call, check it and
 * convert it.
 */
#include "compositor/wayland/shm.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "compositor/wayland/shm_format.h"

namespace zephrane::compositor {
namespace {

// Converts rows of 3- or 4-byte pixels; the channel order is fixed at compile time so that
// the inner loop is a straight copy.
template <uint32_t BytesPerPixel, bool BlueFirst, bool KeepAlpha>
void convert_rows(const uint8_t* source, uint32_t width, uint32_t height, uint32_t stride, uint8_t* out) {
    for (uint32_t y = 0; y < height; ++y) {
        // Rows start at y times stride, so padding after width times bytes per pixel is skipped;
        // the size_t cast keeps y 70000 with stride 70000, which is 4.9e9, from wrapping in 32
        // bits.
        const uint8_t* pixel = source + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < width; ++x, pixel += BytesPerPixel, out += 4) {
            // Blue-first input swaps bytes 0 and 2: source B, G, R, A becomes R, G, B in the
            // output.
            if constexpr (BlueFirst) {
                out[0] = pixel[2];
                out[1] = pixel[1];
                out[2] = pixel[0];
            } else {
                out[0] = pixel[0];
                out[1] = pixel[1];
                out[2] = pixel[2];
            }
            // Alpha is copied only from 4-byte pixels with KeepAlpha; every other case writes 255.
            if constexpr (KeepAlpha && BytesPerPixel == 4) {
                out[3] = pixel[3];
            } else {
                out[3] = 255;
            }
        }
    }
}

// Maps the runtime layout flags onto one of four instantiations, so the per-pixel loop carries no
// branches on them.
template <uint32_t BytesPerPixel>
void convert_rows_as(PixelLayout layout, const uint8_t* source, uint32_t width, uint32_t height, uint32_t stride,
                     uint8_t* out) {
    if (layout.blue_first) {
        if (layout.keep_alpha) {
            convert_rows<BytesPerPixel, true, true>(source, width, height, stride, out);
        } else {
            convert_rows<BytesPerPixel, true, false>(source, width, height, stride, out);
        }
    } else if (layout.keep_alpha) {
        convert_rows<BytesPerPixel, false, true>(source, width, height, stride, out);
    } else {
        convert_rows<BytesPerPixel, false, false>(source, width, height, stride, out);
    }
}

}  // namespace

// On failure errno is kept for failure() and data_ is not set, which map_shm_buffer and
// convert_shm_pixels detect through data() being null.
ShmMapping::ShmMapping(int fd, size_t length) : length_(length) {
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        error_ = errno;
        return;
    }
    data_ = static_cast<const uint8_t*>(address);
}

std::string ShmMapping::failure() const { return std::string("mmap failed: ") + std::strerror(error_); }

// The source is left empty, so its destructor unmaps nothing.
ShmMapping::ShmMapping(ShmMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)),
      error_(std::exchange(other.error_, 0)) {}

ShmMapping& ShmMapping::operator=(ShmMapping&& other) noexcept {
    if (this != &other) {
        // The old region moves into a local whose destructor unmaps it at the end of this block.
        ShmMapping old(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        length_ = std::exchange(other.length_, 0);
        error_ = std::exchange(other.error_, 0);
    }
    return *this;
}

ShmMapping::~ShmMapping() {
    if (data_ != nullptr) {
        ::munmap(const_cast<uint8_t*>(data_), length_);
    }
}

// Does nothing when the buffer is already mapped; otherwise maps its whole size read-only.
std::expected<void, CaptureError> map_shm_buffer(ShmBuffer& buffer) {
    if (buffer.mapping.data() != nullptr) {
        return {};
    }
    buffer.mapping = ShmMapping(buffer.fd.get(), buffer.size);
    if (buffer.mapping.data() == nullptr) {
        return std::unexpected(CaptureError::shm(buffer.mapping.failure()));
    }
    return {};
}

// All products use 64 bits. Example: width 1920 at 4 bytes needs 7680, which fits a stride of
// 7680; times height 1080 gives 8294400 bytes, which the mapping and the file must both reach. A
// failing fstat counts like a file that is too small.
std::expected<void, std::string> check_shm_bounds(int fd, size_t length, uint32_t width, uint32_t height,
                                                  uint32_t stride, uint32_t bytes_per_pixel) {
    if (static_cast<uint64_t>(width) * bytes_per_pixel > stride) {
        return std::unexpected(fmt::format("stride {} is smaller than width {} x {} bytes per pixel", stride, width,
                                           bytes_per_pixel));
    }
    const uint64_t needed = static_cast<uint64_t>(stride) * height;
    if (needed > length) {
        return std::unexpected(
            fmt::format("mapping of {} bytes is smaller than stride {} x height {}", length, stride, height));
    }
    struct stat file {};
    if (::fstat(fd, &file) != 0 || static_cast<uint64_t>(file.st_size) < needed) {
        return std::unexpected(
            fmt::format("shared memory file is smaller than stride {} x height {}", stride, height));
    }
    return {};
}

std::expected<UniqueFd, CaptureError> create_memfd(size_t size) {
    // MFD_CLOEXEC keeps the descriptor from passing into programs started with exec; ftruncate
    // then gives the file its full size.
    UniqueFd fd(::memfd_create("zephrane-shm", MFD_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(CaptureError::shm(std::string("memfd_create: ") + std::strerror(errno)));
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return std::unexpected(CaptureError::shm(std::string("ftruncate: ") + std::strerror(errno)));
    }
    return fd;
}

std::expected<ShmBuffer, CaptureError> create_shm_buffer(wl_shm* shm, uint32_t width, uint32_t height,
                                                          uint32_t stride, uint32_t format) {
    if (!is_valid_shm_format(format)) {
        return std::unexpected(CaptureError::shm(fmt::format("unknown format {}", format)));
    }
    const uint64_t size = static_cast<uint64_t>(stride) * height;
    // A wl_shm pool size is a 32-bit signed value, hence the INT32_MAX cap. Since the size is at
    // least 1, stride and height are each at most the size, so the int32 casts below fit; 7680 by
    // 1080 gives 8294400 and passes, while height 0 is refused.
    if (size == 0 || size > INT32_MAX || width > INT32_MAX) {
        return std::unexpected(CaptureError::shm(
            fmt::format("unusable buffer size {}x{} stride={} for a wl_shm pool", width, height, stride)));
    }
    auto fd = create_memfd(size);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    ShmBuffer result;
    result.size = size;
    result.fd = std::move(*fd);
    result.pool.reset(wl_shm_create_pool(shm, result.fd.get(), static_cast<int32_t>(size)));
    if (!result.pool) {
        return std::unexpected(CaptureError::shm(std::string("create pool: ") + std::strerror(errno)));
    }
    // The buffer starts at offset 0 and, with the pool sized stride times height, covers the whole
    // pool.
    result.buffer.reset(wl_shm_pool_create_buffer(result.pool.get(), 0, static_cast<int32_t>(width),
                                                  static_cast<int32_t>(height), static_cast<int32_t>(stride),
                                                  format));
    if (!result.buffer) {
        return std::unexpected(CaptureError::shm(std::string("create buffer: ") + std::strerror(errno)));
    }
    return result;
}

std::expected<std::vector<uint8_t>, std::string> convert_shm_pixels(int fd, size_t length, uint32_t width,
                                                                     uint32_t height, uint32_t stride,
                                                                     PixelLayout layout) {
    // The mapping lives only for this call and is unmapped after the RGBA copy is made.
    const ShmMapping mapping(fd, length);
    if (mapping.data() == nullptr) {
        return std::unexpected(mapping.failure());
    }
    if (auto checked = check_shm_bounds(fd, length, width, height, stride, layout.bytes_per_pixel); !checked) {
        return std::unexpected(checked.error());
    }

    return rgba_from_view(PixelView{mapping.data(), width, height, stride, layout.bytes_per_pixel, layout.blue_first},
                          layout.keep_alpha);
}

// Output rows are packed as width times 4 bytes; any bytes_per_pixel other than 4 is converted as
// 3.
std::vector<uint8_t> rgba_from_view(const PixelView& view, bool keep_alpha) {
    const PixelLayout layout{view.bytes_per_pixel, view.blue_first, keep_alpha};
    std::vector<uint8_t> rgba(static_cast<size_t>(view.width) * view.height * 4);
    if (view.bytes_per_pixel == 4) {
        convert_rows_as<4>(layout, view.data, view.width, view.height, view.stride, rgba.data());
    } else {
        convert_rows_as<3>(layout, view.data, view.width, view.height, view.stride, rgba.data());
    }
    return rgba;
}

std::expected<std::vector<uint8_t>, CaptureError> read_shm_to_rgba(int fd, size_t length, uint32_t width,
                                                                    uint32_t height, uint32_t stride,
                                                                    uint32_t format) {
    const auto info = screen_format(format);
    if (!info) {
        return std::unexpected(CaptureError::shm(fmt::format("unsupported format {}", format)));
    }
    // Alpha is never kept here, so every pixel comes out opaque.
    auto rgba = convert_shm_pixels(fd, length, width, height, stride,
                                   PixelLayout{info->bytes_per_pixel, info->blue_first, false});
    if (!rgba) {
        return std::unexpected(CaptureError::shm(rgba.error()));
    }
    return std::move(*rgba);
}

}  // namespace zephrane::compositor
