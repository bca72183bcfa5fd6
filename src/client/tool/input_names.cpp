/*
 * Maps command-line key and button names to Linux evdev codes. Key names are lower-cased and
 * looked up in a table built once, on first use, from named keys, the three letter rows, the
 * digits and F1 to F12. A combination peels a modifier off at each '+' and ends with one key.
 * Button names come from a small table or are parsed as a decimal code.
 */
#include "client/tool/input_names.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>

namespace zephrane::client {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // Casting to unsigned char keeps tolower's argument in range for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

const std::map<std::string, uint32_t>& key_codes() {
    // The function-local static is built once, on the first call, and its initialization is
    // thread-safe by the language rules.
    static const auto table = [] {
        std::map<std::string, uint32_t> codes = {
            {"return", KEY_ENTER},      {"enter", KEY_ENTER},          {"tab", KEY_TAB},
            {"escape", KEY_ESC},        {"esc", KEY_ESC},              {"backspace", KEY_BACKSPACE},
            {"space", KEY_SPACE},       {"delete", KEY_DELETE},        {"insert", KEY_INSERT},
            {"home", KEY_HOME},         {"end", KEY_END},              {"page_up", KEY_PAGEUP},
            {"prior", KEY_PAGEUP},      {"page_down", KEY_PAGEDOWN},   {"next", KEY_PAGEDOWN},
            {"left", KEY_LEFT},         {"right", KEY_RIGHT},          {"up", KEY_UP},
            {"down", KEY_DOWN},         {"minus", KEY_MINUS},          {"equal", KEY_EQUAL},
            {"bracketleft", KEY_LEFTBRACE}, {"bracketright", KEY_RIGHTBRACE}, {"backslash", KEY_BACKSLASH},
            {"semicolon", KEY_SEMICOLON}, {"apostrophe", KEY_APOSTROPHE}, {"grave", KEY_GRAVE},
            {"comma", KEY_COMMA},       {"period", KEY_DOT},           {"slash", KEY_SLASH},
            {"caps_lock", KEY_CAPSLOCK}, {"menu", KEY_COMPOSE},        {"print", KEY_SYSRQ},
            {"shift_l", KEY_LEFTSHIFT}, {"shift_r", KEY_RIGHTSHIFT},   {"control_l", KEY_LEFTCTRL},
            {"control_r", KEY_RIGHTCTRL}, {"alt_l", KEY_LEFTALT},      {"alt_r", KEY_RIGHTALT},
            {"super_l", KEY_LEFTMETA},  {"super_r", KEY_RIGHTMETA},
        };
        // Letters and digits are not contiguous in the evdev numbering: they follow the rows
        // of a keyboard.
        const std::string_view rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
        const uint32_t row_starts[] = {KEY_Q, KEY_A, KEY_Z};
        for (std::size_t row = 0; row < 3; ++row) {
            for (std::size_t i = 0; i < rows[row].size(); ++i) {
                // For the second row, 'a' gets KEY_A, 's' gets KEY_A + 1, and so on along the row.
                codes[std::string(1, rows[row][i])] = row_starts[row] + static_cast<uint32_t>(i);
            }
        }
        for (uint32_t digit = 1; digit <= 9; ++digit) {
            // KEY_1 to KEY_9 are consecutive, but KEY_0 follows KEY_9 rather than preceding KEY_1,
            // hence the separate entry below.
            codes[std::to_string(digit)] = KEY_1 + digit - 1;
        }
        codes["0"] = KEY_0;
        // Listed one by one because KEY_F11 and KEY_F12 do not follow KEY_F10 in the numbering.
        const uint32_t function_keys[] = {KEY_F1, KEY_F2, KEY_F3, KEY_F4,  KEY_F5,  KEY_F6,
                                          KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_F11, KEY_F12};
        for (uint32_t i = 0; i < 12; ++i) {
            codes["f" + std::to_string(i + 1)] = function_keys[i];
        }
        return codes;
    }();
    return table;
}

// The generic modifier names map to the left-hand key.
const std::map<std::string, uint32_t> MODIFIERS = {
    {"shift", KEY_LEFTSHIFT}, {"ctrl", KEY_LEFTCTRL},  {"control", KEY_LEFTCTRL}, {"alt", KEY_LEFTALT},
    {"super", KEY_LEFTMETA},  {"meta", KEY_LEFTMETA}, {"logo", KEY_LEFTMETA},
};

const std::map<std::string, uint32_t> BUTTONS = {
    {"left", BTN_LEFT}, {"right", BTN_RIGHT}, {"middle", BTN_MIDDLE}, {"side", BTN_SIDE}, {"extra", BTN_EXTRA},
};

}  // namespace

std::optional<std::vector<uint32_t>> key_combination(std::string_view name) {
    std::vector<uint32_t> codes;
    // Every part before the last "+" is a modifier; a lone "+" is not a key name we know.
    for (std::size_t plus = name.find('+'); plus != std::string_view::npos && plus + 1 < name.size();
         plus = name.find('+')) {
        // Example: "ctrl+shift+Tab" pushes LEFTCTRL, then LEFTSHIFT, and looks up "tab". The loop
        // stops when '+' is the last character, so "ctrl+" and "+" go whole to the key lookup,
        // which finds nothing.
        auto modifier = MODIFIERS.find(lower(name.substr(0, plus)));
        if (modifier == MODIFIERS.end()) {
            return std::nullopt;
        }
        codes.push_back(modifier->second);
        name.remove_prefix(plus + 1);
    }
    // Keys and modifiers live in separate tables: "shift" alone is not a key, but "shift_l" is.
    auto key = key_codes().find(lower(name));
    if (key == key_codes().end()) {
        return std::nullopt;
    }
    codes.push_back(key->second);
    return codes;
}

std::optional<uint32_t> pointer_button_code(std::string_view name) {
    if (auto known = BUTTONS.find(lower(name)); known != BUTTONS.end()) {
        return known->second;
    }
    uint32_t code = 0;
    // from_chars accepts only digits here, so a sign or a leading space fails, and a value above
    // the uint32_t range reports an error.
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), code);
    // The end check rejects trailing text such as "3x".
    if (error != std::errc() || end != name.data() + name.size() || name.empty()) {
        return std::nullopt;
    }
    return code;
}

}  // namespace zephrane::client
