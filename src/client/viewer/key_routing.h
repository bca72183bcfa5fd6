#pragma once
// Which keys go to the session as keys and which as text. The server reads key codes through
// a US keymap; a local layout that puts other characters on the keys (or a locked Caps Lock,
// which the server does not know about) would type the wrong characters. So a key press whose
// local text differs from what the US keymap gives that key, with the same Shift state, is
// sent as its text instead.
#include <cstdint>
#include <optional>
#include <string_view>

namespace zephrane::client::viewer {

// What the US keymap types for the key (evdev code) with or without Shift; nullopt for keys
// that type nothing there.
std::optional<char> us_character(uint32_t code, bool shift);

// Whether a key press that produced `text` on the local layout is to be sent as that text.
// A press without text (Return, arrows, modifiers, dead keys) always goes as the key.
bool send_as_text(uint32_t code, bool shift, std::string_view text);

}  // namespace zephrane::client::viewer
