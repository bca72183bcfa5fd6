#pragma once
// UTF-8 checks, lossy conversion and counting: the one place these rules live, for peer
// texts (CBOR strings, clipboard file lists) and system byte strings (passwd entries, paths,
// environment variables, log files) alike.
#include <cstddef>
#include <string>
#include <string_view>

namespace zephrane::utf8 {

// Decodes the character at the start of `text`. Returns the number of bytes it takes (1 to 4)
// and stores the code point, or returns 0 when the bytes there are not valid UTF-8 and stores
// in `invalid_length` the length of the maximal invalid subpart (at least 1) that a lossy
// conversion replaces by one U+FFFD.
std::size_t decode(std::string_view text, char32_t& code_point, std::size_t& invalid_length);

bool is_valid(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD.
std::string to_lossy(std::string_view text);

// How characters are counted and cut in log lines: every byte that does not continue a
// sequence (10xxxxxx) starts one.
constexpr bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
std::size_t count_chars(std::string_view text);

// White space in the Unicode sense (the White_Space property).
bool is_white_space(char32_t code_point);

// `text` without white space at either end; invalid bytes count as non-space.
std::string_view trim_white_space(std::string_view text);

}  // namespace zephrane::utf8
