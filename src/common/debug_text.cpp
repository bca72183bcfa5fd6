#include "common/debug_text.h"

#include "common/utf8.h"

#include <fmt/format.h>

namespace zephrane {
namespace {

// Characters that change how the rest of a line is displayed: the Unicode bidirectional
// marks, embeddings, overrides and isolates.
bool is_bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool needs_escape(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_bidi_control(c); }

}  // namespace

std::string escape_control(std::string_view text, bool escape_quoting) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t c = 0;
        std::size_t invalid = 0;
        const std::size_t length = utf8::decode(text, c, invalid);
        // A zero length means no character could be decoded, so the `invalid` bytes are written
        // one by one and skipped; a lone 0xFF byte, for example, becomes \x{ff}.
        if (length == 0) {
            for (std::size_t i = 0; i < invalid; ++i) {
                out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
            }
            text.remove_prefix(invalid);
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '"':
            case '\\':
                if (escape_quoting) {
                    out += '\\';
                }
                out += static_cast<char>(c);
                break;
            default:
                if (needs_escape(c)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    // Copies the source bytes rather than encoding c again, so printable
                    // characters pass through byte for byte.
                    out.append(text.substr(0, length));
                }
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string debug_quoted(std::string_view text) { return "\"" + escape_control(text, true) + "\""; }

}  // namespace zephrane
