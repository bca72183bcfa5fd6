/*
 * Maps SDL mouse buttons to Linux button codes with a fixed switch, and turns SDL wheel notches
 * into scroll units.
 */
#include "client/viewer/pointer_input.h"

#include <SDL2/SDL_mouse.h>

namespace zephrane::client::viewer {

std::optional<uint32_t> linux_button_code(uint8_t sdl_button) {
    switch (sdl_button) {
        case SDL_BUTTON_LEFT:
            return 0x110;
        case SDL_BUTTON_RIGHT:
            return 0x111;
        case SDL_BUTTON_MIDDLE:
            return 0x112;
        case SDL_BUTTON_X1:
            return 0x113;
        case SDL_BUTTON_X2:
            return 0x114;
        default:
            return std::nullopt;
    }
}

ScrollAmount scroll_amount(float wheel_x, float wheel_y, bool flipped) {
    const double sign = flipped ? -1.0 : 1.0;
    // dy is negated because SDL's y grows away from the user while ScrollAmount's grows downwards:
    // wheel_y = 1 unflipped gives dy = -15, a scroll up. flipped inverts both axes.
    return {sign * wheel_x * SCROLL_UNITS_PER_NOTCH, -sign * wheel_y * SCROLL_UNITS_PER_NOTCH};
}

}  // namespace zephrane::client::viewer
