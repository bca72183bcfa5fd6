// The UTF-8 rules every layer uses: which byte strings are text, how the others are shown,
// and how characters are counted.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zephrane::utf8 {
namespace {

TEST(Utf8, ValidityFollowsTheStandard) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x98\x80", true},  // 2-, 3- and 4-byte characters
        {"\xf4\x8f\xbf\xbf", true},                             // U+10FFFF
        {"\xc0\xaf", false},                                    // overlong '/'
        {"\xe0\x80\xaf", false},                                // overlong, three bytes
        {"\xed\xa0\x80", false},                                // surrogate U+D800
        {"\xf4\x90\x80\x80", false},                            // beyond U+10FFFF
        {"\xe2\x82", false},                                    // truncated at the end
        {"a\x80" "b", false},                                   // stray continuation byte
        {"\xff", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    }
}

// One U+FFFD per maximal invalid subpart: a truncated character is one replacement, each
// byte that can start nothing is one.
TEST(Utf8, LossyFormReplacesEachInvalidSubpartOnce) {
    EXPECT_EQ(to_lossy("ok \xc3\xbc"), "ok \xc3\xbc");
    EXPECT_EQ(to_lossy("a\xe2\x82" "b"), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(to_lossy("\xff\xfe"), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(to_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_TRUE(is_valid(to_lossy("\xc0\xaf\xf4\x90\x80\x80 end")));
}

TEST(Utf8, CountsCharactersNotBytes) {
    EXPECT_EQ(count_chars(""), 0u);
    EXPECT_EQ(count_chars("abc"), 3u);
    EXPECT_EQ(count_chars("Z\xc3\xbcrich"), 6u);
    EXPECT_EQ(count_chars("\xf0\x9f\x98\x80\xe2\x82\xac"), 2u);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space("\xc2\xa0\t name \xe3\x80\x80\n"), "name");
    EXPECT_EQ(trim_white_space("\xff x \xff"), "\xff x \xff");
    EXPECT_EQ(trim_white_space(" \xe2\x80\x8b"), "\xe2\x80\x8b");  // zero width space is not white space
}

}  // namespace
}  // namespace zephrane::utf8
