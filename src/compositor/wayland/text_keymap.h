#pragma once
// Typing arbitrary text through a virtual keyboard: the text is split into chunks of at most
// MAX_CHUNK_KEYS distinct characters, and each chunk gets a throw-away XKB keymap whose keys
// produce exactly those characters. Also the fixed US keymap used for ordinary key events.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrane::compositor {

// Distinct characters one chunk keymap may hold: XKB key codes 9 to 248, below the 255 limit.
inline constexpr std::size_t MAX_CHUNK_KEYS = 240;

// The US keymap for evdev key codes, uploaded on connection and after every text.
extern const std::string_view BASE_KEYMAP;

// The XKB key-symbol name that types `character`: "Tab", "Return" (for line feed and
// carriage return), "U" + at least four upper-case hex digits, or nothing for the other
// control characters, which cannot be typed.
std::optional<std::string> keysym_name(char32_t character);

// One keymap's worth of text.
struct TextChunk {
    std::vector<char32_t> distinct;  // in order of first appearance; the i-th is evdev key 1 + i
    std::vector<uint32_t> keys;      // the evdev key code of every character, in text order
};

struct TextPlan {
    std::vector<TextChunk> chunks;
    std::size_t characters = 0;       // characters in the whole text, dropped ones included
    std::vector<char32_t> untypable;  // the dropped characters, in order
};

// Splits UTF-8 text into chunks, dropping untypable characters. A malformed byte sequence
// counts as one U+FFFD.
TextPlan plan_text(std::string_view text);

// The keymap whose key <K9+i> produces chunk.distinct[i].
std::string chunk_keymap(const TextChunk& chunk);

// The XKB real modifier a modifier key drives (Shift 1, Control 4, Mod1 8, Mod4 64), or 0.
uint32_t modifier_bit(uint32_t evdev_code);

}  // namespace zephrane::compositor
