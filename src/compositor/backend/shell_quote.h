#pragma once
// Texts placed on a shell command line as exactly one word.
#include <string>
#include <string_view>

namespace zephrane::compositor {

// The text in single quotes, every apostrophe inside written as '\'': the shell reads it
// back as one word, unchanged, whatever it holds.
std::string shell_quote(std::string_view text);

}  // namespace zephrane::compositor
