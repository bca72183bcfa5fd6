// Manual page text survives troff: escapes, defused control lines, UTF-8 as glyph names.
#include "common/man_page.h"

#include <gtest/gtest.h>

namespace zephrane {
namespace {

TEST(ManPage, RoffEscape) {
    struct Case {
        const char* text;
        const char* roff;
    };
    // Each case pairs an input with its troff form: hyphens become \-, and a backslash becomes \e.
    // A dot or quote that starts a line, even after a newline, is guarded with \&, while a
    // mid-line dot is left alone. Non-ASCII characters become \[u followed by uppercase hex].
    const Case cases[] = {
        {"--port", "\\-\\-port"},
        {"C:\\path", "C:\\epath"},
        {".TH injected", "\\&.TH injected"},
        {"a\n'quote", "a\n\\&'quote"},
        {"mid.dle", "mid.dle"},
        {"\u2014 dash", "\\[u2014] dash"},
        {"caf\u00e9 \U0001F600", "caf\\[u00E9] \\[u1F600]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(roff_escape(c.text), c.roff) << c.text;
    }
}

TEST(ManPage, OptionsWithValuesAndDefaults) {
    // The page has an option group with an empty name and a subcommand called sub, whose options
    // render under .SS.
    ManPage page{"tool", "does things", "1.0", "[OPTIONS]", {"First.", "Second."},
                 {{"", "", {{{"-p", "--port"}, "PORT", "Port", "7867"}, {{"--flag"}, "", "A flag", ""}}},
                  {"sub", "A subcommand", {{{"--x"}, "X", "Ex", ""}}}},
                 {{"SEE ALSO", {"other(1)"}}}};
    const std::string roff = render_man_page(page);
    // The title line upper-cases the name and joins the name and version.
    EXPECT_TRUE(roff.starts_with(".TH TOOL 1 \"\" \"tool 1.0\" \"User Commands\"\n.SH NAME\ntool \\- does things\n"));
    EXPECT_TRUE(roff.contains(".SH DESCRIPTION\nFirst.\n.PP\nSecond.\n"));
    // "(default: 7867)" is appended only because the default is not empty.
    EXPECT_TRUE(roff.contains(".TP\n\\fB\\-p\\fR, \\fB\\-\\-port\\fR \\fIPORT\\fR\nPort (default: 7867)\n"));
    // A flag with no value name gets no italic \fI part.
    EXPECT_TRUE(roff.contains(".TP\n\\fB\\-\\-flag\\fR\nA flag\n"));
    EXPECT_TRUE(roff.contains(".SS sub\nA subcommand\n.TP\n\\fB\\-\\-x\\fR \\fIX\\fR\nEx\n"));
    EXPECT_TRUE(roff.ends_with(".SH SEE ALSO\nother(1)\n"));
}

}  // namespace
}  // namespace zephrane
