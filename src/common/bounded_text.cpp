#include "common/bounded_text.h"

#include <fmt/format.h>

namespace zephrane {

std::string bounded(std::string_view text, std::size_t max_chars) {
    auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size() && chars < max_chars; ++chars) {
        ++end;
        while (end < text.size() && continues(text[end])) {
            ++end;
        }
    }
    if (end >= text.size()) {
        return std::string(text);
    }
    return fmt::format("{}\u2026 ({} bytes)", text.substr(0, end), text.size());
}

}  // namespace zephrane
