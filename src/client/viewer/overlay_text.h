#pragma once
// A tiny built-in pixel font for the viewer's status line ("30 fps 12 ms"), so that no font
// files are needed: digits, a few lower-case letters, space, '.', '-' and ':'.
#include <SDL2/SDL_rect.h>

#include <string_view>
#include <vector>

namespace zephrane::client::viewer {

inline constexpr int GLYPH_COLUMNS = 3;
inline constexpr int GLYPH_ROWS = 5;

// The rectangles that draw the text with its top left at (x, y), each font pixel `scale`
// screen pixels wide, one blank column between characters. Characters the font lacks are
// drawn as blanks.
std::vector<SDL_Rect> text_pixels(std::string_view text, int x, int y, int scale);

// Width in screen pixels of the text drawn at that scale.
int text_width(std::string_view text, int scale);

}  // namespace zephrane::client::viewer
