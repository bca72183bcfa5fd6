/*
 * Checks validate_shell_command against a table of accepted commands and rejected ones with their
 * exact error texts. Also checks that each CompositorError kind puts its prefix in front of its
 * text when displayed, while text() returns the bare text.
 */
#include "compositor/backend/compositor_error.h"
#include "compositor/backend/validate.h"

#include <gtest/gtest.h>

#include <string>

namespace zephrane::compositor {
namespace {

struct Case {
    std::string input;
    std::string error;  // empty: accepted
};

TEST(ValidateShellCommand, AcceptsAndRejectsWithExactTexts) {
    // Only letters, digits, space and the characters '+,-./:= @_ pass. The first other character
    // is reported, so "x&y|z" names '&'. The character check comes before the leading '-' check,
    // as "-x;" shows. A multibyte UTF-8 character such as é is reported whole.
    const Case cases[] = {
        {"firefox --new-window", ""},
        {" ", ""},
        {"it's", ""},
        {"A-Za-z0-9 '+,-./:=@_", ""},
        {"", "empty command"},
        {"a;b", "rejected shell metacharacter ';' in command: a;b"},
        {"xterm;id", "rejected shell metacharacter ';' in command: xterm;id"},
        {"-x", "command must not start with '-': -x"},
        {"-x;", "rejected shell metacharacter ';' in command: -x;"},
        {"caf\xC3\xA9", "rejected shell metacharacter '\xC3\xA9' in command: caf\xC3\xA9"},
        {"a\tb", "rejected shell metacharacter '\t' in command: a\tb"},
        {"a\nb", "rejected shell metacharacter '\n' in command: a\nb"},
        {"echo $HOME", "rejected shell metacharacter '$' in command: echo $HOME"},
        {"a`id`", "rejected shell metacharacter '`' in command: a`id`"},
        {"say \"hi\"", "rejected shell metacharacter '\"' in command: say \"hi\""},
        {"a\\b", "rejected shell metacharacter '\\' in command: a\\b"},
        {"x&y|z", "rejected shell metacharacter '&' in command: x&y|z"},
        {"~root", "rejected shell metacharacter '~' in command: ~root"},
        // A byte that is not UTF-8 is reported as the replacement character.
        {"a\xFF", "rejected shell metacharacter '\xEF\xBF\xBD' in command: a\xEF\xBF\xBD"},
        {std::string("a\0b", 3), std::string("rejected shell metacharacter '\0' in command: a\0b", 48)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto result = validate_shell_command(c.input);
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(CompositorError, DisplayTextsCarryTheirPrefixes) {
    // launch adds "failed to start compositor: ", capture adds "capture error: ", and wayland adds
    // "wayland error: ".
    EXPECT_EQ(CompositorError::launch("rejected shell metacharacter ';' in command: xterm;id").to_string(),
              "failed to start compositor: rejected shell metacharacter ';' in command: xterm;id");
    EXPECT_EQ(CompositorError::capture("capture failed: compositor reported failure").to_string(),
              "capture error: capture failed: compositor reported failure");
    EXPECT_EQ(CompositorError::wayland("output manager not available").to_string(),
              "wayland error: output manager not available");
    EXPECT_EQ(CompositorError::wayland("x").kind(), CompositorError::Kind::Wayland);
    EXPECT_EQ(CompositorError::launch("x").text(), "x");
}

}  // namespace
}  // namespace zephrane::compositor
