// The file and program side of clipboard sync: which files a remote uri-list may make the
// server read, the batch cap, storing received files, the bounded wl-paste/wl-copy runs and
// file access with a session user's rights.
#include "server/session/bounded_program.h"
#include "server/session/clipboard_file_io.h"
#include "server/session/user_rights.h"
#include "compositor/backend/target_user.h"
#include "support/files.h"
#include "support/polling.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/throwaway_user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zephrane::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& path, std::size_t size, char fill = 'x') {
    // The temporary stream writes `size` copies of `fill` and is closed at the end of the
    // statement.
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

std::vector<std::string> names_of(const std::vector<protocol::FileEntry>& files) {
    std::vector<std::string> names;
    for (const auto& file : files) {
        names.push_back(file.name);
    }
    return names;
}

TEST(ClipboardFileRead, OnlyRegularFilesAreReadAndNothingWaits) {
    test::TempDir dir;
    write_file(dir.path() / "a.txt", 3, 'a');
    write_file(dir.path() / "b.bin", 5, 'b');
    // A FIFO with no writer would block a plain read-open, so it shows that reading never waits on
    // one.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    // A FIFO without a writer, an endless device, a directory, a missing file and the root
    // are all skipped; the regular files come through in list order, named by their path.
    auto files = read_clipboard_files({dir.path() / "a.txt", dir.path() / "fifo", "/dev/zero", dir.path(),
                                       dir.path() / "missing", "/", dir.path() / "b.bin"});
    // Skipped entries do not fail the batch; only the readable files are returned.
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(names_of(*files), (std::vector<std::string>{"a.txt", "b.bin"}));
    EXPECT_EQ((*files)[0].data, protocol::Bytes(3, 'a'));
    EXPECT_EQ((*files)[1].data, protocol::Bytes(5, 'b'));
}

TEST(ClipboardFileRead, NamesComeFromTheLastComponent) {
    EXPECT_EQ(clipboard_file_name("/home/u/notes.txt"), "notes.txt");
    // With no usable last component, the fallback name is "file".
    EXPECT_EQ(clipboard_file_name("/"), "file");
    EXPECT_EQ(clipboard_file_name(""), "file");
    // A byte that is not valid UTF-8 is replaced by the UTF-8 bytes of the replacement character.
    EXPECT_EQ(clipboard_file_name(fs::path("/tmp/\xff.txt")), "\xef\xbf\xbd.txt");
}

TEST(ClipboardFileRead, TheCapHoldsForTheWholeBatch) {
    test::TempDir dir;
    const auto half = FILE_BATCH_CAP / 2;
    write_file(dir.path() / "one", half);
    write_file(dir.path() / "two", half);
    write_file(dir.path() / "byte", 1);

    auto exact = read_clipboard_files({dir.path() / "one", dir.path() / "two"});
    ASSERT_TRUE(exact.has_value());
    ASSERT_EQ(exact->size(), 2u);
    // Two halves add up to exactly the cap and are accepted, so the limit is inclusive.
    EXPECT_EQ((*exact)[0].data.size() + (*exact)[1].data.size(), FILE_BATCH_CAP);

    // One byte over the cap rejects the whole batch; no partial list comes back.
    EXPECT_FALSE(read_clipboard_files({dir.path() / "one", dir.path() / "two", dir.path() / "byte"}).has_value());
    write_file(dir.path() / "big", FILE_BATCH_CAP + 1);
    EXPECT_FALSE(read_clipboard_files({dir.path() / "big"}).has_value());
    // Unreadable entries do not count toward the cap.
    EXPECT_TRUE(read_clipboard_files({dir.path() / "one", "/dev/zero", dir.path() / "two"}).has_value());
}

TEST(ClipboardFileStore, UnsafeNamesAreSkippedAndTheRestWritten) {
    test::TempDir dir;
    // Neither level exists yet; storing creates them.
    const fs::path batch = dir.path() / "deep" / "123";
    std::vector<protocol::FileEntry> files{{"a/b", {'1'}}, {" keep.txt ", {'2', '3'}}, {"..", {'4'}},
                                           {"second", {}}};
    auto written = store_received_files(batch, files);
    ASSERT_TRUE(written.has_value());
    // "a/b" (a separator) and ".." are dropped, " keep.txt " is trimmed, and a file with no data
    // is still written.
    EXPECT_EQ(*written, (std::vector<fs::path>{batch / "keep.txt", batch / "second"}));
    EXPECT_EQ(test::read_file(batch / "keep.txt"), "23");
    EXPECT_EQ(fs::file_size(batch / "second"), 0u);
    // The name with a separator did not escape into a sibling directory.
    EXPECT_FALSE(fs::exists(dir.path() / "deep" / "b"));

    write_file(dir.path() / "plain", 1);
    // The parent is a regular file, so the batch directory cannot be made and the whole store
    // fails.
    EXPECT_FALSE(store_received_files(dir.path() / "plain" / "sub", files).has_value());
}

TEST(BoundedProgram, FeedsInputAndCollectsOutput) {
    auto run = run_bounded(compositor::ChildSpec::inheriting_environment("cat"), "hello", 1024, 10s);
    ASSERT_TRUE(run.has_value()) << run.error().text;
    EXPECT_TRUE(run->succeeded());
    EXPECT_EQ(run->output, "hello");
    EXPECT_FALSE(run->output_over_limit);

    auto spec = compositor::ChildSpec::inheriting_environment("sh");
    spec.args = {"-c", "exit 3"};
    // A non-zero exit is still a result (has_value); it just does not count as succeeded.
    auto failed = run_bounded(std::move(spec), std::nullopt, 16, 10s);
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed->succeeded());
}

TEST(BoundedProgram, EndlessOutputStopsAtTheLimit) {
    // `yes` never ends; the output is cut at exactly the limit, and that run is not counted as a
    // success.
    auto run = run_bounded(compositor::ChildSpec::inheriting_environment("yes"), std::nullopt, 100000, 10s);
    ASSERT_TRUE(run.has_value()) << run.error().text;
    EXPECT_TRUE(run->output_over_limit);
    EXPECT_EQ(run->output.size(), 100000u);
    EXPECT_FALSE(run->succeeded());
}

TEST(BoundedProgram, AHangingProgramAndItsGroupAreKilledAtTheTimeout) {
    test::TempDir dir;
    const fs::path marker = dir.path() / "pid";
    // The background child stands for wl-copy's serving child: it must go too.
    auto spec = compositor::ChildSpec::inheriting_environment("sh");
    // The shell records its background child's pid in the marker and then waits on it, so only
    // killing the group ends that child.
    spec.args = {"-c", "sleep 60 & echo $! > " + marker.string() + "; wait"};
    auto run = run_bounded(std::move(spec), std::nullopt, 16, 500ms);
    // A time-out is reported as an error, not as a result.
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind, ProgramFailure::Kind::TimedOut);
    EXPECT_EQ(run.error().text, "sh did not finish within 500 ms");
    std::ifstream in(marker);
    pid_t background = 0;
    ASSERT_TRUE(in >> background);
    // Polled for up to 2 s, since the killed child may take a moment to disappear.
    EXPECT_TRUE(test::eventually([&] { return !test::process_running(background); }, 2s))
        << "background child " << background << " survived";
}

TEST(BoundedProgram, AProgramThatIgnoresItsInputDoesNotHurtTheCaller) {
    // 4 MiB into a program that never reads: the pipe breaks, the caller lives on.
    auto run = run_bounded(compositor::ChildSpec::inheriting_environment("true"),
                           std::string(4 * 1024 * 1024, 'x'), 0, 10s);
    ASSERT_TRUE(run.has_value()) << run.error().text;
    EXPECT_TRUE(run->succeeded());
}

TEST(BoundedProgram, AMissingProgramIsNotStarted) {
    auto run = run_bounded(compositor::ChildSpec::inheriting_environment("zephrane-no-such-program"), std::nullopt,
                           16, 10s);
    ASSERT_FALSE(run.has_value());
    // A program that cannot be found is reported as NotStarted, distinct from TimedOut.
    EXPECT_EQ(run.error().kind, ProgramFailure::Kind::NotStarted);
}

// A root process acting for another user: the user's rights, never root's.
TEST(UserRights, FilesAreReadAndWrittenAsTheSessionUser) {
    if (::geteuid() != 0) {
        // Acting with another user's credentials needs root, so the test is skipped for anyone
        // else.
        GTEST_SKIP() << "needs root";
    }
    test::ThrowawayUser user(test::unique_user_name("zph_clip_unit"));
    auto target = compositor::resolve_target_user(user.name());
    ASSERT_TRUE(target.has_value()) << target.error();
    auto credentials = compositor::credentials_for(*target);
    ASSERT_TRUE(credentials.has_value()) << credentials.error();

    test::TempDir root_only;  // mode 0700, owned by root
    write_file(root_only.path() / "secret", 4);
    test::TempDir shared;
    // The shared directory is open to everyone, so the session user can create "received" under
    // it.
    fs::permissions(shared.path(), fs::perms::all);
    write_file(shared.path() / "public", 2);
    fs::permissions(shared.path() / "public", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    auto read = with_user_rights(*credentials, [&] {
        // /etc/shadow and the file in the root-only directory are unreadable for the user and are
        // skipped, not fatal.
        return read_clipboard_files({"/etc/shadow", root_only.path() / "secret", shared.path() / "public"});
    });
    ASSERT_TRUE(read.has_value()) << read.error();
    // The outer expected is the switch of rights; the inner one is the read itself.
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(names_of(**read), std::vector<std::string>{"public"});

    const fs::path batch = shared.path() / "received" / "1";
    auto stored = with_user_rights(*credentials, [&] { return store_received_files(batch, {{"got.txt", {'z'}}}); });
    ASSERT_TRUE(stored.has_value()) << stored.error();
    ASSERT_TRUE(stored->has_value());
    struct stat st {};
    ASSERT_EQ(::stat((batch / "got.txt").c_str(), &st), 0);
    // Ownership by the user shows the write really ran with the user's ids, not root's.
    EXPECT_EQ(st.st_uid, user.uid());
    ASSERT_EQ(::stat(batch.c_str(), &st), 0);
    // The batch directory that the store created belongs to the user too.
    EXPECT_EQ(st.st_uid, user.uid());
    // Nothing may be stored where only root can write.
    auto refused = with_user_rights(*credentials, [&] {
        return store_received_files(root_only.path() / "x", {{"got.txt", {'z'}}});
    });
    ASSERT_TRUE(refused.has_value());
    // The switch of rights worked (outer value), but the store itself was refused (empty inner
    // value).
    EXPECT_FALSE(refused->has_value());
    EXPECT_FALSE(fs::exists(root_only.path() / "x"));
    // The calling thread is still root.
    EXPECT_EQ(::geteuid(), 0u);
}

}  // namespace
}  // namespace zephrane::server
