#pragma once
// Which strings from a client may end up on a shell command line or among encoder options.
#include <expected>
#include <string>
#include <string_view>

namespace zephrane::compositor {

// Accepts only ASCII letters, digits and the characters " '+,-./:=@_", and no leading '-'.
// The error is the text the launch error embeds, for example
// "rejected shell metacharacter ';' in command: xterm;id".
std::expected<void, std::string> validate_shell_command(std::string_view command);

}  // namespace zephrane::compositor
