#pragma once
// Texts that come from a peer (client names, user names, session ids) go into log lines
// through these helpers, so a peer cannot forge extra log lines with control characters.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace zephrane::server {

namespace log_text_detail {
inline void append_escaped(std::string& out, char c) {
    switch (c) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u{%x}", byte);
        out += hex;
    } else {
        out += c;
    }
}
}  // namespace log_text_detail

// The text as it is, with control characters written as escapes (\n, \t, \u{1b}, ...).
inline std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        log_text_detail::append_escaped(out, c);
    }
    return out;
}

// The debug form of a text: in double quotes, with '"' and '\' escaped as well.
inline std::string debug_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        log_text_detail::append_escaped(out, c);
    }
    out += '"';
    return out;
}

// None, or Some("text").
inline std::string debug_optional_text(const std::optional<std::string>& text) {
    return text ? "Some(" + debug_text(*text) + ")" : std::string("None");
}

}  // namespace zephrane::server
