// Peer texts in log lines: a client cannot start a forged log line, disguise one, or flood
// the log with one huge text.
#include "common/log_text.h"

#include <gtest/gtest.h>

namespace zephrane {
namespace {

TEST(LogText, ControlCharactersAreEscapedQuotesAreNot) {
    EXPECT_EQ(printable("evil\n2026-01-01T00:00:00Z  info forged"), "evil\\n2026-01-01T00:00:00Z  info forged");
    EXPECT_EQ(printable(std::string("a\r\tb\x1b[31m\x7f\x01", 11)), "a\\r\\tb\\u{1b}[31m\\u{7f}\\u{1}");
    EXPECT_EQ(printable("say \"hi\" \\ ok"), "say \"hi\" \\ ok");
    EXPECT_EQ(printable("Zürich"), "Zürich");
}

// C1 controls (NEL, CSI), the bidirectional overrides, isolates and marks, and bytes that
// are not UTF-8 are escaped; other non-ASCII text is left alone.
TEST(LogText, C1BidiAndInvalidBytesAreEscaped) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"a\xc2\x85" "b", "a\\u{85}b"},
        {"\xc2\x9b" "31m", "\\u{9b}31m"},
        {"user\xe2\x80\xae" "gpj.exe", "user\\u{202e}gpj.exe"},
        {"\xe2\x80\xaa\xe2\x80\xac\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c",
         "\\u{202a}\\u{202c}\\u{2066}\\u{2069}\\u{200f}\\u{61c}"},
        {"bad\xff\xfe" "end", "bad\\x{ff}\\x{fe}end"},
        {"\xc2\xa0\xe2\x80\x94\xe2\x80\xa6", "\xc2\xa0\xe2\x80\x94\xe2\x80\xa6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.text), c.shown) << c.shown;
    }
}

TEST(LogText, LongTextsAreCutWithTheirSize) {
    EXPECT_EQ(printable(std::string(LOG_TEXT_MAX_CHARS, 'x')), std::string(LOG_TEXT_MAX_CHARS, 'x'));
    const std::string huge(16 * 1024 * 1024, 'y');
    EXPECT_EQ(printable(huge), std::string(LOG_TEXT_MAX_CHARS, 'y') + "\u2026 (16777216 bytes)");
    // Cut between characters, never inside one; a control in the kept part is still escaped.
    std::string wide = "\n";
    for (int i = 0; i < 300; ++i) {
        wide += "\xc3\xbc";
    }
    std::string expected = "\\n";
    for (std::size_t i = 1; i < LOG_TEXT_MAX_CHARS; ++i) {
        expected += "\xc3\xbc";
    }
    EXPECT_EQ(printable(wide), expected + "\u2026 (601 bytes)");
    EXPECT_EQ(debug_optional_text(std::string(1000, 'z')),
              "Some(\"" + std::string(LOG_TEXT_MAX_CHARS, 'z') + "\u2026 (1000 bytes)\")");
}

TEST(LogText, OptionalTextsPrintInTheirDebugForm) {
    EXPECT_EQ(debug_optional_text(std::nullopt), "None");
    EXPECT_EQ(debug_optional_text(std::string("")), "Some(\"\")");
    EXPECT_EQ(debug_optional_text(std::string("a\"b\n")), "Some(\"a\\\"b\\n\")");
}

}  // namespace
}  // namespace zephrane
