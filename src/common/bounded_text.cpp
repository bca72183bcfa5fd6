/*
 * Counts UTF-8 characters by their lead bytes so that a text is cut only at a character boundary.
 */
#include "common/bounded_text.h"

#include "common/utf8.h"

#include <fmt/format.h>

namespace zephrane {

std::string bounded(std::string_view text, std::size_t max_chars) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size() && chars < max_chars; ++chars) {
        ++end;
        while (end < text.size() && utf8::is_continuation_byte(text[end])) {
            ++end;
        }
    }
    // With max_chars 2, "héllo" (6 bytes) stops at end 3 and becomes "hé… (6 bytes)".
    if (end >= text.size()) {
        return std::string(text);
    }
    return fmt::format("{}\u2026 ({} bytes)", text.substr(0, end), text.size());
}

}  // namespace zephrane
