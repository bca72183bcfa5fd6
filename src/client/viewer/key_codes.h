#pragma once
// The keyboard's physical keys as the server wants them: SDL scan codes (USB HID usages,
// independent of the local layout) to Linux evdev key codes.
#include <SDL2/SDL_scancode.h>

#include <cstdint>
#include <optional>

namespace zephrane::client::viewer {

// The evdev code (KEY_*) of a physical key; nullopt for keys without one.
std::optional<uint32_t> evdev_key_code(SDL_Scancode scancode);

// evdev codes of the keys the viewer treats specially.
inline constexpr uint32_t KEY_LEFTCTRL = 29;
inline constexpr uint32_t KEY_LEFTSHIFT = 42;
inline constexpr uint32_t KEY_RIGHTSHIFT = 54;
inline constexpr uint32_t KEY_LEFTALT = 56;
inline constexpr uint32_t KEY_RIGHTCTRL = 97;
inline constexpr uint32_t KEY_RIGHTALT = 100;
inline constexpr uint32_t KEY_LEFTMETA = 125;
inline constexpr uint32_t KEY_RIGHTMETA = 126;

}  // namespace zephrane::client::viewer
