#pragma once
// Handing an XKB keymap to a virtual keyboard: the text, NUL-terminated, in an anonymous
// memory file whose descriptor goes with the keymap request.
#include <expected>
#include <string_view>

#include "compositor/wayland/input_error.h"

struct zwp_virtual_keyboard_v1;

namespace zephrane::compositor {

// Sends `keymap` (XKB text v1) to the keyboard. Inject errors name the failed step:
// "memfd_create: ", "ftruncate: ", "write keymap: " or "write null: " + the system error.
std::expected<void, InputError> upload_keymap(zwp_virtual_keyboard_v1* keyboard, std::string_view keymap);

}  // namespace zephrane::compositor
