#include "compositor/backend/validate.h"

#include <cstddef>

namespace zephrane::compositor {
namespace {

bool allowed(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case ' ': case '\'': case '+': case ',': case '-': case '.':
        case '/': case ':': case '=': case '@': case '_':
            return true;
        default:
            return false;
    }
}

// Length in bytes of the UTF-8 sequence starting at text[pos], or 0 when it is malformed
// (bad lead byte, truncated, bad continuation, overlong, surrogate or beyond U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        len = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (pos + len > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[pos + i]);
        if ((c & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

}  // namespace

std::expected<void, std::string> validate_shell_command(std::string_view command) {
    if (command.empty()) {
        return std::unexpected(std::string("empty command"));
    }
    for (std::size_t pos = 0; pos < command.size();) {
        const auto c = static_cast<unsigned char>(command[pos]);
        if (c < 0x80 && allowed(c)) {
            ++pos;
            continue;
        }
        const std::size_t len = utf8_sequence_length(command, pos);
        // A byte that is not valid UTF-8 is named by the replacement character, so the
        // error text itself stays valid UTF-8 (the command is quoted lossily for the same
        // reason).
        std::string shown = len == 0 ? std::string("\xEF\xBF\xBD") : std::string(command.substr(pos, len));
        std::string whole;
        for (std::size_t i = 0; i < command.size();) {
            const std::size_t n = utf8_sequence_length(command, i);
            if (n == 0) {
                whole += "\xEF\xBF\xBD";
                ++i;
            } else {
                whole.append(command.substr(i, n));
                i += n;
            }
        }
        return std::unexpected("rejected shell metacharacter '" + shown + "' in command: " + whole);
    }
    if (command.front() == '-') {
        return std::unexpected("command must not start with '-': " + std::string(command));
    }
    return {};
}

}  // namespace zephrane::compositor
