/*
 * Rasterizes a short string into filled squares. Each character is looked up in a fixed glyph
 * table, and every set bit of its rows becomes one SDL rectangle, `scale` by `scale` screen
 * pixels, placed on a left-to-right grid of character cells.
 */
#include "client/viewer/overlay_text.h"

#include <array>
#include <cstdint>

namespace zephrane::client::viewer {
namespace {

struct Glyph {
    char character;
    std::array<uint8_t, GLYPH_ROWS> rows;  // 3 bits a row, the leftmost column in the highest bit
};

constexpr Glyph GLYPHS[] = {
    {'0', {0b111, 0b101, 0b101, 0b101, 0b111}}, {'1', {0b010, 0b110, 0b010, 0b010, 0b111}},
    {'2', {0b111, 0b001, 0b111, 0b100, 0b111}}, {'3', {0b111, 0b001, 0b111, 0b001, 0b111}},
    {'4', {0b101, 0b101, 0b111, 0b001, 0b001}}, {'5', {0b111, 0b100, 0b111, 0b001, 0b111}},
    {'6', {0b111, 0b100, 0b111, 0b101, 0b111}}, {'7', {0b111, 0b001, 0b010, 0b010, 0b010}},
    {'8', {0b111, 0b101, 0b111, 0b101, 0b111}}, {'9', {0b111, 0b101, 0b111, 0b001, 0b111}},
    {'f', {0b011, 0b100, 0b110, 0b100, 0b100}}, {'p', {0b110, 0b101, 0b110, 0b100, 0b100}},
    {'s', {0b011, 0b100, 0b010, 0b001, 0b110}}, {'m', {0b000, 0b110, 0b111, 0b101, 0b101}},
    {'x', {0b000, 0b101, 0b010, 0b101, 0b101}}, {'.', {0b000, 0b000, 0b000, 0b000, 0b010}},
    {'-', {0b000, 0b000, 0b111, 0b000, 0b000}}, {':', {0b000, 0b010, 0b000, 0b010, 0b000}},
};

// Linear search; it returns nullptr for a character the table lacks, and text_pixels then leaves
// that cell blank.
const Glyph* glyph_of(char c) {
    for (const Glyph& glyph : GLYPHS) {
        if (glyph.character == c) {
            return &glyph;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<SDL_Rect> text_pixels(std::string_view text, int x, int y, int scale) {
    std::vector<SDL_Rect> pixels;
    for (char c : text) {
        if (const Glyph* glyph = glyph_of(c)) {
            for (int row = 0; row < GLYPH_ROWS; ++row) {
                for (int column = 0; column < GLYPH_COLUMNS; ++column) {
                    // Column 0 tests bit 2 (1 << 2) and column 2 tests bit 0, matching the
                    // leftmost-column-in-highest-bit layout of the rows.
                    if (glyph->rows[row] & (1 << (GLYPH_COLUMNS - 1 - column))) {
                        pixels.push_back({x + column * scale, y + row * scale, scale, scale});
                    }
                }
            }
        }
        // The pen advances for every character, known or not, so a space or an unknown character
        // still takes a full cell of four font columns.
        x += (GLYPH_COLUMNS + 1) * scale;
    }
    return pixels;
}

int text_width(std::string_view text, int scale) {
    // Each character takes (3 + 1) * scale, minus the gap after the last one: "12" at scale 3 is 2
    // * 12 - 3 = 21 pixels.
    return text.empty() ? 0 : static_cast<int>(text.size()) * (GLYPH_COLUMNS + 1) * scale - scale;
}

}  // namespace zephrane::client::viewer
