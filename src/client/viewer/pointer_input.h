#pragma once
// Mouse buttons and wheels as the server wants them.
#include <cstdint>
#include <optional>

namespace zephrane::client::viewer {

// The Linux button code (BTN_LEFT, BTN_MIDDLE, BTN_RIGHT, BTN_SIDE for back, BTN_EXTRA for
// forward) of an SDL button number; nullopt for others.
std::optional<uint32_t> linux_button_code(uint8_t sdl_button);

// Scroll units per wheel notch: what libinput reports for one detent, so applications scroll
// by their usual step.
inline constexpr double SCROLL_UNITS_PER_NOTCH = 15.0;

struct ScrollAmount {
    double dx = 0;  // positive: right
    double dy = 0;  // positive: down
};

// An SDL wheel movement (notches, fractions of them on smooth-scrolling devices; y positive
// away from the user) as scroll units. `flipped`: the system reports natural scrolling.
ScrollAmount scroll_amount(float wheel_x, float wheel_y, bool flipped);

}  // namespace zephrane::client::viewer
