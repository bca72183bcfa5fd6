#pragma once
// Debug forms of values, as printed in logs of errors and modes.
#include <string>
#include <string_view>

namespace zephrane {

// `text` with everything that could forge or disguise a log line written as an escape: C0
// and C1 controls and DEL (\n, \r, \t, \u{1b}, \u{85}, ...), the bidirectional formatting
// characters (\u{202e}, ...), and bytes that are not UTF-8 (\x{ff}). With `escape_quoting`,
// double quotes and backslashes are escaped too.
std::string escape_control(std::string_view text, bool escape_quoting);

// `text` in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace zephrane
