#pragma once
// Debug forms of values, as printed in logs of errors and modes.
#include <string>
#include <string_view>

namespace zephrane::protocol {

// `text` with control characters written as escapes (\n, \r, \t, \u{1b}, ...); with
// `escape_quoting`, double quotes and backslashes are escaped too.
std::string escape_control(std::string_view text, bool escape_quoting);

// `text` in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace zephrane::protocol
