// Finding the compositor's socket name in its log.
#include "compositor/backend/child.h"
#include "compositor/backend/detached.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <optional>
#include <string>

namespace zephrane::compositor {
namespace {

using namespace std::chrono_literals;

// A value counts only on a line that starts with the exact, case-sensitive marker, so "[cage] " in
// front or a lowercase marker does not match. Spaces and a trailing \r are trimmed, empty values
// are skipped, and a last line without a newline still counts.
TEST(FindSocketLine, FirstNonEmptyValueTrimmed) {
    struct Case {
        std::string log;
        std::optional<std::string> socket;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"ZEPHRANE_SOCKET:\n", std::nullopt},
        {"ZEPHRANE_SOCKET:   \r\n", std::nullopt},
        {"ZEPHRANE_SOCKET:  wayland-2 \r\n", "wayland-2"},
        {"ZEPHRANE_SOCKET:\nZEPHRANE_SOCKET:wayland-3\nZEPHRANE_SOCKET:wayland-4\n", "wayland-3"},
        {"noise\n[cage] ZEPHRANE_SOCKET:wayland-5\n", std::nullopt},
        {"log line\r\nZEPHRANE_SOCKET:wayland-6", "wayland-6"},
        {"zephrane_socket:wayland-7\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        EXPECT_EQ(find_socket_line(c.log), c.socket);
    }
}

// A child writing to the log the way a compositor does: its stdout and stderr are the log.
Child start_logging_child(const std::string& log, const std::string& script) {
    ChildSpec spec = ChildSpec::inheriting_environment("sh");
    spec.args = {"-c", script};
    // O_APPEND lets several children, as in the loop below, add to one log file without
    // overwriting each other.
    spec.stdout_fd = UniqueFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    // stderr is a duplicate of stdout, so both streams share one file offset and write into the
    // same log.
    spec.stderr_fd = UniqueFd(::fcntl(spec.stdout_fd.get(), F_DUPFD_CLOEXEC, 0));
    auto child = spawn(std::move(spec));
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
}

TEST(ReadSocketFromLog, WaitsForTheLineWrittenLater) {
    test::TempDir dir;
    const std::string log = (dir.path() / "c.log").string();
    Child child = start_logging_child(
        log, "echo starting; sleep 0.3; printf 'ZEPHRANE_SOCKET:\\nZEPHRANE_SOCKET: wayland-5\\r\\n' >&2; exec sleep 5");
    // The line shows up only after 0.3 s, so the read must keep polling. The first, empty marker
    // is skipped and " wayland-5\r" is trimmed to "wayland-5".
    auto socket = read_socket_from_log(log, child);
    ASSERT_TRUE(socket.has_value()) << socket.error();
    EXPECT_EQ(*socket, "wayland-5");
    ::kill(child.pid(), SIGKILL);
}

TEST(ReadSocketFromLog, ChildThatExitsFirstIsReportedWithItsStatus) {
    test::TempDir dir;
    const std::string log = (dir.path() / "c.log").string();
    struct Case {
        std::string script;
        std::string status;
    };
    const Case cases[] = {
        {"echo 'Unable to drop root' >&2; exit 1", "exit status: 1"},
        {"kill -TERM $$", "signal: 15 (SIGTERM)"},
    };
    // All cases share one log. The error gives the child's wait status in words, and the log path
    // for the reader to look at.
    for (const auto& c : cases) {
        Child child = start_logging_child(log, c.script);
        auto socket = read_socket_from_log(log, child);
        ASSERT_FALSE(socket.has_value());
        EXPECT_EQ(socket.error(), "compositor exited early with " + c.status + " (see log " + log + ")");
    }
}

TEST(ReadSocketFromLog, GivesUpAfterTheDeadline) {
    test::TempDir dir;
    const std::string log = (dir.path() / "c.log").string();
    // A socket line in a log that is not valid UTF-8 does not count: the log reads as empty.
    Child child = start_logging_child(log, "printf '\\377ZEPHRANE_SOCKET:wayland-1\\nZEPHRANE_SOCKET:wayland-1\\n'; exec sleep 5");
    // The valid marker line is still in the log, yet the read ends at the 500 ms deadline with the
    // generic error.
    auto socket = read_socket_from_log(log, child, 500ms);
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error(), "could not determine compositor socket from log " + log);
    ::kill(child.pid(), SIGKILL);

    Child silent = start_logging_child((dir.path() / "other.log").string(), "exec sleep 5");
    // The log named here is never created while the child keeps running. A missing file counts as
    // no socket line until the deadline passes.
    auto none = read_socket_from_log((dir.path() / "never-written.log").string(), silent, 200ms);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "could not determine compositor socket from log " + (dir.path() / "never-written.log").string());
    ::kill(silent.pid(), SIGKILL);
}

TEST(WaitSocketReady, ReturnsOnceTheSocketExistsAndAlsoWhenItNeverDoes) {
    test::TempDir dir;
    const auto path = dir.path() / "wayland-9";
    std::thread maker([&] {
        std::this_thread::sleep_for(200ms);
        std::ofstream(path) << "";
    });
    // The socket is looked for as a file named after the display in the given directory. The plain
    // file made by ofstream is enough.
    wait_socket_ready("wayland-9", dir.path().string());
    // Looked at before the maker is joined: the wait itself must have seen the socket come.
    const bool there_on_return = std::filesystem::exists(path);
    maker.join();
    EXPECT_TRUE(there_on_return) << "returned before the socket existed";
    wait_socket_ready("wayland-never", dir.path().string());  // returns after its 3 s bound
}

}  // namespace
}  // namespace zephrane::compositor
