#pragma once
// Texts that come from a peer (client names, user names, session ids) go into log lines
// through these helpers, so a peer cannot forge extra log lines with control characters.
#include "protocol/debug_text.h"

#include <optional>
#include <string>
#include <string_view>

namespace zephrane::server {

// The text as it is, with control characters written as escapes (\n, \t, \u{1b}, ...).
// Quotes stay as they are, unlike in the debug form protocol::quoted gives.
inline std::string printable(std::string_view text) { return protocol::escape_control(text, false); }

// None, or Some("text").
inline std::string debug_optional_text(const std::optional<std::string>& text) {
    return text ? "Some(" + protocol::quoted(*text) + ")" : std::string("None");
}

}  // namespace zephrane::server
