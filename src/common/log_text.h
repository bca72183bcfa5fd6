#pragma once
// Texts that come from a peer (client names, user names, session ids, decode errors) go into
// log lines through these helpers, so a peer can neither forge extra log lines with control
// characters nor flood the log with one huge text.
#include "common/bounded_text.h"
#include "common/debug_text.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zephrane {

// The first LOG_TEXT_MAX_CHARS characters of the text (then "… (N bytes)"), with control
// characters written as escapes (\n, \t, \u{1b}, ...). Quotes stay as they are, unlike in
// the debug form debug_quoted gives.
inline std::string printable(std::string_view text) {
    return escape_control(bounded(text, LOG_TEXT_MAX_CHARS), false);
}

// None, or Some("text") with the text bounded as in printable.
inline std::string debug_optional_text(const std::optional<std::string>& text) {
    return text ? "Some(" + debug_quoted(bounded(*text, LOG_TEXT_MAX_CHARS)) + ")" : std::string("None");
}

}  // namespace zephrane
