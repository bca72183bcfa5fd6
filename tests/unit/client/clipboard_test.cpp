// The client's side of clipboard files: what it sends, and where received files may land.
#include "client/session/clipboard.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace zephrane::client {
namespace {

namespace fs = std::filesystem;

// "big" holds exactly CLIPBOARD_FILES_CAP bytes, and "one" holds one byte more to push a pair over
// the cap.
TEST(ClientClipboard, FilesToSendAreRegularFilesWithinTheCap) {
    test::TempDir dir;
    std::ofstream(dir.path() / "a.txt") << "alpha";
    std::ofstream(dir.path() / "big", std::ios::binary) << std::string(CLIPBOARD_FILES_CAP, 'b');
    std::ofstream(dir.path() / "one", std::ios::binary) << "1";

    // Files keep their given order and are named by their base names.
    auto send = files_to_send({dir.path() / "a.txt", dir.path() / "one"});
    ASSERT_TRUE(send.has_value()) << send.error().report();
    ASSERT_EQ(send->files.size(), 2u);
    EXPECT_EQ(send->files[0].name, "a.txt");
    EXPECT_EQ(send->files[0].data, protocol::Bytes({'a', 'l', 'p', 'h', 'a'}));

    // The cap applies to the sum of all files: big alone is accepted, while big plus the one-byte
    // file is refused.
    EXPECT_TRUE(files_to_send({dir.path() / "big"}).has_value()) << "exactly the cap";
    auto over = files_to_send({dir.path() / "big", dir.path() / "one"});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "the files hold more than the 12 MiB a clipboard transfer may carry");
    // A character device fails the regular-file check before anything is read from it.
    auto device = files_to_send({"/dev/zero"});
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().message(), "/dev/zero: not a regular file");
}

// "in" does not exist beforehand; writing ok.txt there shows the directory is created. A parent
// step, an absolute path and ".." are refused by name, and surrounding spaces are trimmed, so "
// spaced " lands as "spaced".
TEST(ClientClipboard, ReceivedFilesStayInsideTheDirectory) {
    test::TempDir dir;
    const fs::path into = dir.path() / "in";
    protocol::FileTransferPayload files{{{"ok.txt", {'o', 'k'}},
                                         {"../escape", {'x'}},
                                         {"/etc/zph-clip-test", {'x'}},
                                         {"..", {'x'}},
                                         {" spaced ", {'s'}}}};
    auto saved = save_received_files(files, into);
    ASSERT_TRUE(saved.has_value()) << saved.error().report();
    EXPECT_EQ(saved->written, (std::vector<fs::path>{into / "ok.txt", into / "spaced"}));
    EXPECT_EQ(saved->refused, (std::vector<std::string>{"../escape", "/etc/zph-clip-test", ".."}));
    EXPECT_EQ(test::read_file(into / "ok.txt"), "ok");
    // The refused "../escape" must not have been written beside the target directory.
    EXPECT_FALSE(fs::exists(dir.path() / "escape"));
    EXPECT_FALSE(fs::exists("/etc/zph-clip-test"));
}

// CRLF-ended lines where "#" comments are allowed, but at least one file URI is needed and any
// other line makes the text not a file list; empty text and a lone comment both fail.
TEST(ClientClipboard, FileListTextIsOnlyFileUris) {
    EXPECT_TRUE(is_file_list_text("file:///a\r\nfile:///b%20c\r\n"));
    EXPECT_TRUE(is_file_list_text("# comment\r\nfile:///a\r\n"));
    EXPECT_FALSE(is_file_list_text("file:///a\r\nhello\r\n"));
    EXPECT_FALSE(is_file_list_text("https://example.org/\r\n"));
    EXPECT_FALSE(is_file_list_text(""));
    EXPECT_FALSE(is_file_list_text("# only a comment\r\n"));
}

}  // namespace
}  // namespace zephrane::client
