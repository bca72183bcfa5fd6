// Starting children: errors from the exec and from the child's set-up, detaching into a
// new session, no descriptor leaks, and no zombies once a child is let go.
#include "compositor/backend/child.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace zephrane::compositor {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Spawn, MissingProgramIsAnExecError) {
    auto child = spawn(ChildSpec::inheriting_environment("zephrane-no-such-program"));
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), ENOENT);
    EXPECT_EQ(system_error_text(child.error()), "No such file or directory");
}

TEST(Spawn, ChildRunsInANewSessionWithOnlyItsStdio) {
    test::TempDir dir;
    const auto out = dir.path() / "out";
    // A descriptor the parent holds open without close-on-exec must not reach the child.
    // (A high number, so that it cannot be one `ls` opens itself.)
    UniqueFd null_fd(::open("/dev/null", O_RDONLY));
    UniqueFd leaked(::fcntl(null_fd.get(), F_DUPFD, 50));
    ASSERT_TRUE(leaked.valid());

    ChildSpec spec = ChildSpec::inheriting_environment("sh");
    spec.args = {"-c", "echo sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$; ls /proc/self/fd; echo err >&2"};
    spec.stdout_fd = UniqueFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    spec.stderr_fd = UniqueFd(::fcntl(spec.stdout_fd.get(), F_DUPFD_CLOEXEC, 0));
    spec.new_session = true;
    auto child = spawn(std::move(spec));
    ASSERT_TRUE(child.has_value()) << system_error_text(child.error());
    const pid_t pid = child->pid();
    const int status = child->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string text = read_file(out);
    EXPECT_NE(text.find("sid=" + std::to_string(pid) + " pid=" + std::to_string(pid)), std::string::npos) << text;
    EXPECT_NE(text.find("err"), std::string::npos);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_NE(line, std::to_string(leaked.get())) << "descriptor leaked into the child";
    }
}

TEST(Child, ReleasedChildDoesNotLingerAsAZombie) {
    ChildSpec spec = ChildSpec::inheriting_environment("sh");
    spec.args = {"-c", "sleep 0.2"};
    auto child = spawn(std::move(spec));
    ASSERT_TRUE(child.has_value());
    const pid_t pid = child->pid();
    child->release();
    // Signal 0 keeps succeeding for a zombie; a reaped child is gone.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Child, WaitStatusInWords) {
    auto run = [](const char* script) {
        ChildSpec spec = ChildSpec::inheriting_environment("sh");
        spec.args = {"-c", script};
        auto child = spawn(std::move(spec));
        return child ? describe_wait_status(child->wait()) : std::string("spawn failed");
    };
    EXPECT_EQ(run("exit 3"), "exit status: 3");
    EXPECT_EQ(run("kill -KILL $$"), "signal: 9 (SIGKILL)");
}

}  // namespace
}  // namespace zephrane::compositor
