#pragma once
// Names of keys and pointer buttons on zephrane-client's command line.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zephrane::client {

// A key combination such as "Return", "ctrl+c" or "shift+Tab" (names as in XKB, any case;
// modifier prefixes shift, ctrl/control, alt, super/meta/logo) as the evdev key codes to
// press in order and release in reverse order. Nothing for an unknown name.
std::optional<std::vector<uint32_t>> key_combination(std::string_view name);

// "left", "right", "middle", "side", "extra" or a Linux button code in decimal.
std::optional<uint32_t> pointer_button_code(std::string_view name);

}  // namespace zephrane::client
