#pragma once
// Texts from outside (a peer, an application) cut to a size fit for one log line.
#include <cstddef>
#include <string>
#include <string_view>

namespace zephrane {

// How much of one outside text a log line shows.
inline constexpr std::size_t LOG_TEXT_MAX_CHARS = 256;

// At most `max_chars` characters of `text` (UTF-8; a byte that does not continue a sequence
// starts a character); a longer text is cut there, never inside a character, and
// "… (N bytes)" added, N being the whole text's length.
std::string bounded(std::string_view text, std::size_t max_chars);

}  // namespace zephrane
