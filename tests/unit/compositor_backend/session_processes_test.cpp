// Ending a session's processes: found by the environment every client of the compositor
// inherits, real child processes of this test standing in for a session's programs.
#include "compositor/backend/session_processes.h"

#include "common/unique_fd.h"
#include "compositor/backend/child.h"
#include "support/files.h"
#include "support/polling.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace zephrane::compositor {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(SessionEnvironment, BothEntriesMustBeThereExactly) {
    const struct {
        std::string block;
        bool matches;
    } cases[] = {
        {"HOME=/h\0WAYLAND_DISPLAY=wayland-3\0XDG_RUNTIME_DIR=/run/user/7\0"s, true},
        {"XDG_RUNTIME_DIR=/run/user/7\0WAYLAND_DISPLAY=wayland-3"s, true},  // last entry without its NUL
        {"WAYLAND_DISPLAY=wayland-3\0"s, false},
        {"WAYLAND_DISPLAY=wayland-30\0XDG_RUNTIME_DIR=/run/user/7\0"s, false},
        {"WAYLAND_DISPLAY=wayland-3\0XDG_RUNTIME_DIR=/run/user/70\0"s, false},
        {"XWAYLAND_DISPLAY=wayland-3\0XDG_RUNTIME_DIR=/run/user/7\0"s, false},
        {""s, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(environment_names_session(c.block, "wayland-3", "/run/user/7"), c.matches) << c.block;
    }
}

class SessionProcessesTest : public ::testing::Test {
protected:
    // A sleeping program in a session of its own (as sway's exec starts them) with the given
    // display and runtime directory in its environment.
    Child start(const std::string& display, const std::string& runtime_dir) {
        ChildSpec spec = ChildSpec::inheriting_environment("sleep");
        spec.args = {"600"};
        spec.set_env("WAYLAND_DISPLAY", display);
        spec.set_env("XDG_RUNTIME_DIR", runtime_dir);
        spec.new_session = true;
        auto child = spawn(std::move(spec));
        if (!child) {
            ADD_FAILURE() << system_error_text(child.error());
            throw std::runtime_error("spawn sleep");
        }
        // The search reads environments from /proc: wait until the child has exec'd and
        // carries its own.
        const std::string entry = "WAYLAND_DISPLAY=" + display + '\0';
        const auto environ_path = "/proc/" + std::to_string(child->pid()) + "/environ";
        EXPECT_TRUE(test::eventually([&] { return test::read_file(environ_path).contains(entry); }, 10s));
        return std::move(*child);
    }

    // The signal that ended the child within a few seconds, or 0.
    static int ended_by(Child& child) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto status = child.try_wait()) {
                return WIFSIGNALED(*status) ? WTERMSIG(*status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }
    static void stop(Child& child) {
        ::kill(child.pid(), SIGKILL);
        child.wait();
    }

    SessionProcesses session() const { return {{}, ::getuid(), DISPLAY, runtime_.path().string()}; }

    static constexpr const char* DISPLAY = "wayland-zph-hard";
    test::TempDir runtime_;
    test::TempDir elsewhere_;
};

TEST_F(SessionProcessesTest, EndsTheSessionsProgramsAndNoOneElse) {
    Child program = start(DISPLAY, runtime_.path().string());
    Child stopped = start(DISPLAY, runtime_.path().string());
    ASSERT_EQ(::kill(stopped.pid(), SIGSTOP), 0);
    Child other_display = start("wayland-zph-other", runtime_.path().string());
    Child other_runtime = start(DISPLAY, elsewhere_.path().string());

    auto ended = end_session_processes(session());
    std::sort(ended.begin(), ended.end());
    std::vector<pid_t> expected{program.pid(), stopped.pid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ended, expected);
    EXPECT_EQ(ended_by(program), SIGTERM);
    EXPECT_EQ(ended_by(stopped), SIGTERM) << "a stopped program is woken to act on the signal";
    EXPECT_FALSE(other_display.try_wait().has_value());
    EXPECT_FALSE(other_runtime.try_wait().has_value());
    stop(other_display);
    stop(other_runtime);

    // Programs of another user are never touched (this test's uid + 1 owns none of them).
    Child mine = start(DISPLAY, runtime_.path().string());
    auto foreign = session();
    foreign.uid = ::getuid() + 1;
    EXPECT_TRUE(end_session_processes(foreign).empty());
    foreign.uid.reset();
    EXPECT_TRUE(end_session_processes(foreign).empty());
    EXPECT_FALSE(mine.try_wait().has_value());
    stop(mine);
}

// Once the compositor is gone, another compositor may take its display name: its clients
// carry the same environment and are left alone.
TEST_F(SessionProcessesTest, ADisplayNameTakenOverByAnotherCompositorIsLeftAlone) {
    Child program = start(DISPLAY, runtime_.path().string());
    // This test listens on the socket: it is the new compositor.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (runtime_.path() / DISPLAY).string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);

    EXPECT_TRUE(end_session_processes(session()).empty());
    EXPECT_FALSE(program.try_wait().has_value());
    listener.reset();
    ::unlink(path.c_str());
    // With the name free again (a socket file left by a dead compositor is no listener), the
    // program is found.
    EXPECT_EQ(end_session_processes(session()), std::vector<pid_t>{program.pid()});
    EXPECT_EQ(ended_by(program), SIGTERM);
}

}  // namespace
}  // namespace zephrane::compositor
