/*
 * Turns text into keystrokes for per-chunk keymaps. plan_text decodes the UTF-8, drops characters
 * that keysym_name cannot name, and gives each remaining character an evdev code within the
 * current chunk. chunk_keymap then writes an XKB keymap that maps those same codes back to the
 * characters' keysyms. Because key numbers restart at 1 in every chunk, a chunk's keys only mean
 * something under that chunk's own keymap. modifier_bit is separate and serves ordinary key
 * events.
 */
#include "compositor/wayland/text_keymap.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "common/utf8.h"

namespace zephrane::compositor {
namespace {

// XKB key codes are evdev codes + 8; the chunk keymaps start at the lowest, 9 (evdev 1).
constexpr uint32_t FIRST_XKB_KEY = 9;
constexpr uint32_t FIRST_EVDEV_KEY = 1;

}  // namespace

const std::string_view BASE_KEYMAP =
    "xkb_keymap {\n"
    "    xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
    "    xkb_types { include \"complete\" };\n"
    "    xkb_compat { include \"complete\" };\n"
    "    xkb_symbols { include \"pc+us+inet(evdev)\" };\n"
    "    xkb_geometry { include \"pc(pc105)\" };\n"
    "};";

std::optional<std::string> keysym_name(char32_t character) {
    if (character == U'\t') {
        return "Tab";
    }
    if (character == U'\n' || character == U'\r') {
        return "Return";
    }
    // Other C0 controls, DEL and the C1 range have no keysym here; for example U+0007 gives
    // nothing.
    if (character < 0x20 || (character >= 0x7F && character <= 0x9F)) {
        return std::nullopt;
    }
    // Examples: a space gives "U0020", 'é' gives "U00E9", and U+1F600 gives "U1F600" because the
    // width of four is only a minimum.
    return fmt::format("U{:04X}", static_cast<uint32_t>(character));
}

TextPlan plan_text(std::string_view text) {
    TextPlan plan;
    std::unordered_map<char32_t, uint32_t> keys_of_chunk;
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t character = 0;
        std::size_t invalid_length = 0;
        const std::size_t length = utf8::decode(text.substr(at), character, invalid_length);
        if (length == 0) {
            character = U'\uFFFD';
        }
        // A malformed sequence is skipped by the invalid_length bytes that decode reports, and it
        // becomes a typable U+FFFD.
        at += length != 0 ? length : invalid_length;
        ++plan.characters;
        // Dropped characters still count in plan.characters but take no key slot.
        if (!keysym_name(character)) {
            plan.untypable.push_back(character);
            continue;
        }
        auto known = keys_of_chunk.find(character);
        if (known == keys_of_chunk.end()) {
            // keys_of_chunk covers only the current chunk. With 240 keys, the 241st distinct
            // character opens a new chunk as key 1, and an earlier character that appears again
            // also gets a fresh key there.
            if (plan.chunks.empty() || plan.chunks.back().distinct.size() == MAX_CHUNK_KEYS) {
                plan.chunks.emplace_back();
                keys_of_chunk.clear();
            }
            auto& chunk = plan.chunks.back();
            known = keys_of_chunk.emplace(character, FIRST_EVDEV_KEY + chunk.distinct.size()).first;
            chunk.distinct.push_back(character);
        }
        // Repeats reuse their key: "aba" gives distinct [a, b] and keys [1, 2, 1].
        plan.chunks.back().keys.push_back(known->second);
    }
    return plan;
}

std::string chunk_keymap(const TextChunk& chunk) {
    const std::size_t count = chunk.distinct.size();
    // For three characters the keycodes are <K9> to <K11> and maximum is 12.
    std::string keymap = fmt::format(
        "xkb_keymap {{\n    xkb_keycodes \"zephrane_text\" {{\n        minimum = 8;\n        maximum = {};\n",
        count + FIRST_XKB_KEY);
    for (std::size_t i = 0; i < count; ++i) {
        keymap += fmt::format("        <K{0}> = {0};\n", FIRST_XKB_KEY + i);
    }
    keymap +=
        "    };\n    xkb_types { include \"complete\" };\n    xkb_compat { include \"complete\" };\n"
        "    xkb_symbols \"zephrane_text\" {\n";
    for (std::size_t i = 0; i < count; ++i) {
        // The dereference holds because plan_text only adds characters to distinct after
        // keysym_name returned a name.
        keymap += fmt::format("        key <K{}> {{ [ {} ] }};\n", FIRST_XKB_KEY + i, *keysym_name(chunk.distinct[i]));
    }
    keymap += "    };\n};";
    return keymap;
}

// Both keys of each left/right pair give the same bit, and any other code gives 0.
uint32_t modifier_bit(uint32_t evdev_code) {
    switch (evdev_code) {
        case 42:  // left Shift
        case 54:  // right Shift
            return 1;
        case 29:  // left Control
        case 97:  // right Control
            return 4;
        case 56:   // left Alt
        case 100:  // right Alt
            return 8;
        case 125:  // left Meta
        case 126:  // right Meta
            return 64;
        default:
            return 0;
    }
}

}  // namespace zephrane::compositor
