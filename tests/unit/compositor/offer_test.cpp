// Which screencopy buffer offer a capture keeps.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "compositor/wayland/screencopy.h"
#include "compositor/wayland/shm_format.h"

namespace zephrane::compositor {
namespace {

// Feeds the offers in order, as the frame's buffer events would, and returns the kept one.
std::optional<BufferOffer> keep(const std::vector<uint32_t>& formats) {
    std::optional<BufferOffer> recorded;
    uint32_t width = 100;
    for (uint32_t format : formats) {
        const BufferOffer offer{format, width++, 50, 400};
        if (offer_replaces(recorded, offer)) {
            recorded = offer;
        }
    }
    return recorded;
}

TEST(BufferOffers, FourBytesBeatThreeBytesAndTheLastOfAClassWins) {
    struct Case {
        std::vector<uint32_t> offered;
        std::optional<uint32_t> kept_format;
        uint32_t kept_width;  // identifies which offer of equal format was kept
    };
    const Case cases[] = {
        {{SHM_XRGB8888, SHM_BG24}, SHM_XRGB8888, 100},
        {{SHM_BG24, SHM_XRGB8888}, SHM_XRGB8888, 101},
        {{SHM_BG24, SHM_RG24}, SHM_RG24, 101},
        {{SHM_XRGB8888, SHM_AB24}, SHM_AB24, 101},
        {{SHM_AR24, SHM_RG24, SHM_BG24}, SHM_AR24, 100},
        {{SHM_XR24, 0x36314752 /* RGB565 */}, SHM_XR24, 100},
        {{0x36314752 /* RGB565 */}, std::nullopt, 0},
        {{}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto kept = keep(c.offered);
        ASSERT_EQ(kept.has_value(), c.kept_format.has_value());
        if (kept) {
            EXPECT_EQ(kept->format, *c.kept_format);
            EXPECT_EQ(kept->width, c.kept_width);
        }
    }
}

}  // namespace
}  // namespace zephrane::compositor
