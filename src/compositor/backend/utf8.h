#pragma once
// Byte strings from the system (passwd entries, paths, log files) shown as UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>

namespace zephrane::compositor {

// Length of the well-formed UTF-8 sequence at text[pos], or 0 if it is malformed
// (bad lead byte, truncated, bad continuation, overlong, surrogate, beyond U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// The text with every malformed byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace zephrane::compositor
