/*
 * Decides for each key press whether the local text or the key code goes to the server. It looks
 * the key up in a table of the US layout's printable keys and compares that key's character, under
 * the same Shift state, with what the local layout typed.
 */
#include "client/viewer/key_routing.h"

#include <utility>

namespace zephrane::client::viewer {
namespace {

struct UsKey {
    uint32_t code;
    char plain;
    char shifted;
};

// The printable keys of the US layout (evdev codes).
constexpr UsKey US_KEYS[] = {
    {2, '1', '!'},   {3, '2', '@'},   {4, '3', '#'},   {5, '4', '$'},  {6, '5', '%'},   {7, '6', '^'},
    {8, '7', '&'},   {9, '8', '*'},   {10, '9', '('},  {11, '0', ')'}, {12, '-', '_'},  {13, '=', '+'},
    {16, 'q', 'Q'},  {17, 'w', 'W'},  {18, 'e', 'E'},  {19, 'r', 'R'}, {20, 't', 'T'},  {21, 'y', 'Y'},
    {22, 'u', 'U'},  {23, 'i', 'I'},  {24, 'o', 'O'},  {25, 'p', 'P'}, {26, '[', '{'},  {27, ']', '}'},
    {30, 'a', 'A'},  {31, 's', 'S'},  {32, 'd', 'D'},  {33, 'f', 'F'}, {34, 'g', 'G'},  {35, 'h', 'H'},
    {36, 'j', 'J'},  {37, 'k', 'K'},  {38, 'l', 'L'},  {39, ';', ':'}, {40, '\'', '"'}, {41, '`', '~'},
    {43, '\\', '|'}, {44, 'z', 'Z'},  {45, 'x', 'X'},  {46, 'c', 'C'}, {47, 'v', 'V'},  {48, 'b', 'B'},
    {49, 'n', 'N'},  {50, 'm', 'M'},  {51, ',', '<'},  {52, '.', '>'}, {53, '/', '?'},  {57, ' ', ' '},
};

}  // namespace

// Linear search over the table; codes outside it, such as Return, arrows or modifiers, give
// nullopt.
std::optional<char> us_character(uint32_t code, bool shift) {
    for (const UsKey& key : US_KEYS) {
        if (key.code == code) {
            return shift ? key.shifted : key.plain;
        }
    }
    return std::nullopt;
}

bool send_as_text(uint32_t code, bool shift, std::string_view text) {
    if (text.empty()) {
        return false;
    }
    const auto us = us_character(code, shift);
    // Only an exact one-byte match keeps the key: code 16 (US 'q') typing "a" locally goes as
    // text, and so does any multi-byte UTF-8 text.
    return !(us && text.size() == 1 && text.front() == *us);
}

}  // namespace zephrane::client::viewer
