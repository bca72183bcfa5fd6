/*
 * Validates, decodes, repairs, counts and trims UTF-8 byte strings. decode reads one character
 * under the strict rules, and is_valid, to_lossy and trim_white_space all walk the text through
 * it, while count_chars only looks at continuation bytes.
 */
#include "common/utf8.h"

#include <cstdint>

namespace zephrane::utf8 {

// Example: C3 A9 gives length 2 and value 0x03, then (0x03 << 6) | 0x29 = 0xE9, so it stores
// U+00E9 and returns 2.
std::size_t decode(std::string_view text, char32_t& code_point, std::size_t& invalid_length) {
    invalid_length = 1;
    if (text.empty()) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t b0 = byte(0);
    if (b0 < 0x80) {
        code_point = b0;
        return 1;
    }
    // Length of the sequence and the allowed range of its second byte, which rules out
    // overlong forms, surrogates and values above U+10FFFF.
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        value = b0 & 0x0F;
        // After E0 the second byte must be A0..BF, which rejects overlong three-byte forms; after
        // ED it must be 80..9F, which rejects surrogates.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        value = b0 & 0x07;
        // After F0 the second byte must be 90..BF, which rejects overlong four-byte forms; after
        // F4 it must be 80..8F, which keeps values at most U+10FFFF.
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        // C0, C1, F5..FF and stray continuation bytes start no sequence, so the invalid subpart is
        // that single byte.
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size()) {
            // A truncated sequence reports the bytes it has, so a lone E2 at the end gives
            // invalid_length 1.
            invalid_length = i;
            return 0;
        }
        const std::uint8_t b = byte(i);
        const std::uint8_t lo = i == 1 ? low : 0x80;
        const std::uint8_t hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) {
            // E2 82 followed by 'A' gives invalid_length 2, so to_lossy replaces E2 82 with one
            // U+FFFD and then keeps 'A'.
            invalid_length = i;
            return 0;
        }
        value = (value << 6) | (b & 0x3F);
    }
    code_point = value;
    return length;
}

bool is_valid(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // ASCII runs are the common case.
        if (static_cast<std::uint8_t>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = decode(text.substr(pos), cp, bad);
        if (n == 0) {
            return false;
        }
        pos += n;
    }
    return true;
}

std::string to_lossy(std::string_view text) {
    std::string out;
    // This is only a size hint, because each replacement takes three bytes.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = decode(text.substr(pos), cp, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // invalid_length is at least 1, so the loop always advances.
            pos += bad;
        } else {
            out.append(text.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (char byte : text) {
        // Invalid bytes are counted in the same way: a lone lead byte counts as one character and
        // stray continuation bytes count as none.
        if (!is_continuation_byte(byte)) {
            ++count;
        }
    }
    return count;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    // From the front: decode forwards.
    std::size_t start = 0;
    while (start < text.size()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = decode(text.substr(start), cp, bad);
        if (n == 0 || !is_white_space(cp)) {
            break;
        }
        start += n;
    }
    // From the back: find the start of the last character (at most 4 bytes back).
    std::size_t end = text.size();
    while (end > start) {
        bool trimmed = false;
        // Tries the last 1 to 4 bytes as one whole character and never reaches into the part kept
        // at the front. The first length that decodes exactly decides; when none does, the
        // trailing bytes are invalid and the trim stops.
        for (std::size_t len = 1; len <= 4 && len <= end - start; ++len) {
            char32_t cp = 0;
            std::size_t bad = 0;
            if (decode(text.substr(end - len, len), cp, bad) == len) {
                if (is_white_space(cp)) {
                    end -= len;
                    trimmed = true;
                }
                break;
            }
        }
        if (!trimmed) {
            break;
        }
    }
    return text.substr(start, end - start);
}

}  // namespace zephrane::utf8
