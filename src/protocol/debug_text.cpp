/*
 * Turns raw text into a printable one-line form for logs. escape_control walks the text byte by
 * byte, and quoted wraps that result in double quotes with quote escaping switched on.
 */
#include "protocol/debug_text.h"

#include <fmt/format.h>

namespace zephrane::protocol {

std::string escape_control(std::string_view text, bool escape_quoting) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '"':
            case '\\':
                if (escape_quoting) {
                    out += '\\';
                }
                out += c;
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string quoted(std::string_view text) { return "\"" + escape_control(text, true) + "\""; }

}  // namespace zephrane::protocol
