// text/uri-list building and parsing, percent-coding and received file names.
#include <gtest/gtest.h>

#include "protocol/clipboard_files.h"

namespace zephrane::protocol {
namespace {

using std::filesystem::path;

// Spaces and non-ASCII bytes are percent-encoded and each line ends in CRLF; parsing restores the
// same paths.
TEST(ClipboardFiles, BuildAndParseRoundTrip) {
    const std::vector<path> paths = {"/tmp/a b.txt", "/home/u/\xC3\xA9"};
    const std::string list = build_uri_list(paths);
    EXPECT_EQ(list, "file:///tmp/a%20b.txt\r\nfile:///home/u/%C3%A9\r\n");
    EXPECT_EQ(parse_uri_list(list), paths);
    EXPECT_EQ(build_uri_list({}), "");
}

// A byte that is not valid UTF-8 is replaced before percent-coding. -._~ and / stay literal, while
// %, ?, #, + and space are encoded.
TEST(ClipboardFiles, BuildReplacesInvalidUtf8AndEncodesReservedBytes) {
    EXPECT_EQ(build_uri_list({path("/x/\xFF" "y")}), "file:///x/%EF%BF%BDy\r\n");
    EXPECT_EQ(percent_encode_path("Az09-._~/%?#+ "), "Az09-._~/%25%3F%23%2B%20");
}

TEST(ClipboardFiles, ParseSkipsWhatIsNotAFileLine) {
    const std::string text =
        "# a comment\r\n"
        "\r\n"
        "   \t \r\n"
        "http://example.com/x\r\n"
        "FILE:///upper\r\n"
        "  file:///tmp/trimmed  \r\n"
        "file://\n"
        "file://host/tmp/a\n"
        "file:///last%2Fone";
    EXPECT_EQ(parse_uri_list(text),
              (std::vector<path>{"/tmp/trimmed", "", "host/tmp/a", "/last/one"}));
}

// Short or non-hex escapes stay literal, and decoded bytes that are not valid UTF-8 are replaced.
// In %%41 only the second % starts an escape.
TEST(ClipboardFiles, PercentDecode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc%2", "abc%2"},
        {"%zz", "%zz"},
        {"%41", "A"},
        {"%c3%a9", "\xC3\xA9"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%", "%"},
        {"a%4", "a%4"},
        {"%%41", "%A"},
        {"%E2%82", "\xEF\xBF\xBD"},  // one replacement for one truncated character
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(percent_decode(in), out) << in;
    }
}

// Refused are names that trim to nothing, . and .., and any name holding a slash, backslash or
// NUL. Leading dots and other control bytes are kept.
TEST(ClipboardFiles, SanitizeFilename) {
    const std::vector<std::string> refused_names = {
        "", "   ", ".", "..", " .. ", "a/b", "a\\b", std::string("a\0b", 3), "\xE3\x80\x80"};
    for (const auto& refused : refused_names) {
        EXPECT_EQ(sanitize_filename(refused), std::nullopt) << refused;
    }
    EXPECT_EQ(sanitize_filename("  notes.txt \t"), "notes.txt");
    EXPECT_EQ(sanitize_filename("\xC2\xA0x\xE2\x80\x83"), "x");  // no-break space, em space
    EXPECT_EQ(sanitize_filename("..hidden"), "..hidden");
    EXPECT_EQ(sanitize_filename(".bashrc"), ".bashrc");
    EXPECT_EQ(sanitize_filename("a\x01" "b"), "a\x01" "b");
}

// Lines split at LF only, each is trimmed including a CR, and a trailing LF leaves a final empty
// line.
TEST(ClipboardFiles, TrimmedLinesSplitAtLineFeeds) {
    EXPECT_EQ(trimmed_lines("a\r\n b \n\r\ntext/uri-list"),
              (std::vector<std::string_view>{"a", "b", "", "text/uri-list"}));
    EXPECT_EQ(trimmed_lines("last\n"), (std::vector<std::string_view>{"last", ""}));
}

}  // namespace
}  // namespace zephrane::protocol
