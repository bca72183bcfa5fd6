#pragma once
// Debug forms of values, as printed in logs of errors and modes.
#include <string>
#include <string_view>

namespace zephrane::protocol {

// `text` in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace zephrane::protocol
