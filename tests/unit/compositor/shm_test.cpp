// Shared-memory helpers of the screen capture: the conversion of every screen format to
// RGBA, and the guards that keep it inside the mapping.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "compositor/wayland/shm.h"
#include "compositor/wayland/shm_format.h"

namespace zephrane::compositor {
namespace {

// A memory file holding `bytes`, sized to `file_size` (at least the bytes).
UniqueFd memfd_with(const std::vector<uint8_t>& bytes, size_t file_size) {
    // The file is sized before writing, so it can be larger than the bytes written.
    auto fd = create_memfd(file_size);
    EXPECT_TRUE(fd.has_value());
    EXPECT_EQ(::pwrite(fd->get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return std::move(*fd);
}

// blue_first says whether blue is in byte 0 and red in byte 2; green is always byte 1.
struct FormatCase {
    uint32_t format;
    uint32_t bytes_per_pixel;
    bool blue_first;
};

// Every screen format, with the memory order the compositor writes.
constexpr std::array<FormatCase, 8> FORMATS{{
    {SHM_ARGB8888, 4, true},
    {SHM_XRGB8888, 4, true},
    {SHM_AR24, 4, true},
    {SHM_XR24, 4, true},
    {SHM_AB24, 4, false},
    {SHM_XB24, 4, false},
    {SHM_BG24, 3, false},
    {SHM_RG24, 3, true},
}};

TEST(ReadShmToRgba, ConvertsEveryFormatAndSkipsRowPadding) {
    constexpr uint32_t width = 3;
    constexpr uint32_t height = 2;
    for (const auto& c : FORMATS) {
        SCOPED_TRACE(testing::Message() << "format " << c.format);
        // The 5 padding bytes per row stay at 0xEE and must never reach the output. For example,
        // XRGB8888 gives a stride of 3*4+5 = 17 and BG24 one of 3*3+5 = 14.
        const uint32_t stride = width * c.bytes_per_pixel + 5;  // padding after each row
        std::vector<uint8_t> memory(static_cast<size_t>(stride) * height, 0xEE);
        std::vector<uint8_t> expected;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                // Values differ for every pixel, so a misplaced pixel or a swapped channel shows
                // up. For example, pixel (2,1) has r=121, g=124, b=128.
                const uint8_t r = static_cast<uint8_t>(10 * x + 100 * y + 1);
                const uint8_t g = static_cast<uint8_t>(r + 3);
                const uint8_t b = static_cast<uint8_t>(r + 7);
                uint8_t* pixel = memory.data() + y * stride + x * c.bytes_per_pixel;
                pixel[0] = c.blue_first ? b : r;
                pixel[1] = g;
                pixel[2] = c.blue_first ? r : b;
                if (c.bytes_per_pixel == 4) {
                    pixel[3] = 0x40;  // alpha or padding: never copied
                }
                // The output is always four bytes per pixel with alpha 255 and no row padding.
                expected.insert(expected.end(), {r, g, b, 255});
            }
        }
        const auto fd = memfd_with(memory, memory.size());
        const auto rgba = read_shm_to_rgba(fd.get(), memory.size(), width, height, stride, c.format);
        ASSERT_TRUE(rgba.has_value()) << rgba.error().to_string();
        EXPECT_EQ(*rgba, expected);
    }
}

TEST(ReadShmToRgba, ZeroSizes) {
    const auto fd = memfd_with({1, 2, 3, 4}, 64);
    // Nothing to map: mmap refuses a length of 0, and says so.
    const auto no_rows = read_shm_to_rgba(fd.get(), 0, 4, 0, 16, SHM_XRGB8888);
    ASSERT_FALSE(no_rows.has_value());
    EXPECT_EQ(no_rows.error().to_string(), "shm error: mmap failed: Invalid argument");
    // Rows without pixels: an empty frame.
    const auto no_columns = read_shm_to_rgba(fd.get(), 32, 0, 2, 16, SHM_XRGB8888);
    ASSERT_TRUE(no_columns.has_value());
    EXPECT_TRUE(no_columns->empty());
}

TEST(ReadShmToRgba, RefusesBuffersThatDoNotFitTheMapping) {
    struct Case {
        const char* what;
        size_t length;
        size_t file_size;
        uint32_t width, height, stride, format;
    };
    // The last case is 0x10000 times 0x20000 = 2^33, which wraps to 0 in 32 bits, yet it must be
    // refused. The file-size case maps 4096 bytes of a 64-byte file and must be refused by a size
    // check.
    const Case cases[] = {
        {"stride below width x 4", 64, 64, 4, 2, 12, SHM_XRGB8888},
        {"stride below width x 3", 64, 64, 4, 2, 11, SHM_BG24},
        {"mapping shorter than stride x height", 48, 64, 4, 4, 16, SHM_XRGB8888},
        {"file shorter than the mapping", 4096, 64, 16, 64, 64, SHM_XRGB8888},
        {"stride x height beyond 32 bits", 4096, 4096, 1, 0x20000, 0x10000, SHM_XRGB8888},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fd = memfd_with(std::vector<uint8_t>(64, 9), c.file_size);
        const auto rgba = read_shm_to_rgba(fd.get(), c.length, c.width, c.height, c.stride, c.format);
        ASSERT_FALSE(rgba.has_value());
        EXPECT_EQ(rgba.error().kind(), CaptureError::Kind::Shm);
        // Every refusal comes from the converter's own checks, so none of them starts with the
        // mmap failure text.
        EXPECT_FALSE(rgba.error().text().starts_with("mmap failed"));
    }
}

TEST(CreateMemfd, HasTheRequestedSize) {
    const auto fd = create_memfd(12345);
    ASSERT_TRUE(fd.has_value());
    struct stat file {};
    ASSERT_EQ(::fstat(fd->get(), &file), 0);
    // The file size is exactly the requested size.
    EXPECT_EQ(file.st_size, 12345);
    // The descriptor has close-on-exec set.
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

// Counts entries in /proc/self/fd. The iterator's own descriptor is included, and it is the same
// in both counts.
size_t open_descriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator{}));
}

TEST(CreateShmBuffer, RefusesUnknownFormatsWithoutLeavingAnythingBehind) {
    const size_t before = open_descriptors();
    // No wl_shm is touched before the format is checked.
    const auto buffer = create_shm_buffer(nullptr, 4, 4, 16, 0x12345678);
    ASSERT_FALSE(buffer.has_value());
    // The format is printed in decimal: 0x12345678 is 305419896.
    EXPECT_EQ(buffer.error().to_string(), "shm error: unknown format 305419896");
    // Unchanged count: the refusal left no memory file or other descriptor open.
    EXPECT_EQ(open_descriptors(), before);
    // Formats of the wl_shm enumeration outside the screen formats are valid buffer formats.
    EXPECT_TRUE(is_valid_shm_format(fourcc('R', 'G', '1', '6')));
    EXPECT_FALSE(is_valid_shm_format(0x12345678));
}

}  // namespace
}  // namespace zephrane::compositor
