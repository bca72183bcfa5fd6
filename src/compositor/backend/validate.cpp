#include "compositor/backend/validate.h"

#include "common/utf8.h"

namespace zephrane::compositor {
namespace {

bool allowed_ascii(unsigned char c) {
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

}  // namespace

std::expected<void, std::string> validate_shell_command(std::string_view command) {
    if (command.empty()) {
        return std::unexpected(std::string("empty command"));
    }
    for (std::size_t pos = 0; pos < command.size(); ++pos) {
        if (allowed_ascii(static_cast<unsigned char>(command[pos]))) {
            continue;
        }
        // Name the whole offending character; a byte that is not UTF-8 is named by the
        // replacement character so that the error text itself is valid UTF-8.
        char32_t character = 0;
        std::size_t invalid_length = 0;
        const std::size_t len = utf8::decode(command.substr(pos), character, invalid_length);
        const std::string shown = len == 0 ? std::string("\xEF\xBF\xBD") : std::string(command.substr(pos, len));
        return std::unexpected("rejected shell metacharacter '" + shown + "' in command: " + utf8::to_lossy(command));
    }
    if (command.front() == '-') {
        return std::unexpected("command must not start with '-': " + std::string(command));
    }
    return {};
}

}  // namespace zephrane::compositor
