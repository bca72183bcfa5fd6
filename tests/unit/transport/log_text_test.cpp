// Peer texts in log lines: a client cannot start a forged log line.
#include "server/transport/log_text.h"

#include <gtest/gtest.h>

namespace zephrane::server {
namespace {

TEST(LogText, ControlCharactersAreEscapedQuotesAreNot) {
    EXPECT_EQ(printable("evil\n2026-01-01T00:00:00Z  info forged"), "evil\\n2026-01-01T00:00:00Z  info forged");
    EXPECT_EQ(printable(std::string("a\r\tb\x1b[31m\x7f\x01", 11)), "a\\r\\tb\\u{1b}[31m\\u{7f}\\u{1}");
    EXPECT_EQ(printable("say \"hi\" \\ ok"), "say \"hi\" \\ ok");
    EXPECT_EQ(printable("Zürich"), "Zürich");
}

TEST(LogText, OptionalTextsPrintInTheirDebugForm) {
    EXPECT_EQ(debug_optional_text(std::nullopt), "None");
    EXPECT_EQ(debug_optional_text(std::string("")), "Some(\"\")");
    EXPECT_EQ(debug_optional_text(std::string("a\"b\n")), "Some(\"a\\\"b\\n\")");
}

}  // namespace
}  // namespace zephrane::server
