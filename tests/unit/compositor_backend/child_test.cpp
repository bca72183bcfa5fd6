// Starting children: errors from the exec and from the child's set-up, detaching into a
// new session, no descriptor leaks, and no zombies once a child is let go.
#include "compositor/backend/child.h"
#include "support/files.h"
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
using test::read_file;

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

// Short-lived programs: output and status collected, a missing program and a program that
// outlives its time-out told apart, and a program that leaves a daemon holding its output
// pipes still counted as ended when it exits.
TEST(RunToEnd, CollectsOutputStatusAndFailures) {
    ChildSpec spec = ChildSpec::inheriting_environment("sh");
    spec.args = {"-c", "echo out; echo err >&2; exit 3"};
    auto run = run_to_end(std::move(spec), 5s);
    ASSERT_TRUE(run.has_value()) << run.error().to_string();
    EXPECT_EQ(run->out, "out\n");
    EXPECT_EQ(run->err, "err\n");
    EXPECT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 3);

    auto missing = run_to_end(ChildSpec::inheriting_environment("zephrane-no-such-program"), 5s);
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().timed_out());
    EXPECT_EQ(missing.error().to_string(), "No such file or directory");

    ChildSpec slow = ChildSpec::inheriting_environment("sleep");
    slow.args = {"30"};
    const auto started = std::chrono::steady_clock::now();
    auto timed_out = run_to_end(std::move(slow), 200ms);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_TRUE(timed_out.error().timed_out());
    EXPECT_EQ(timed_out.error().to_string(), "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    test::TempDir dir;
    const auto pid_file = dir.path() / "daemon.pid";
    ChildSpec forking = ChildSpec::inheriting_environment("sh");
    forking.args = {"-c", "sleep 30 & echo $! > " + pid_file.string() + "; echo ready"};
    auto forked = run_to_end(std::move(forking), 10s);
    ASSERT_TRUE(forked.has_value()) << forked.error().to_string();
    EXPECT_EQ(forked->out, "ready\n");
    const pid_t daemon = std::stoi(read_file(pid_file));
    ::kill(daemon, SIGKILL);
}

}  // namespace
}  // namespace zephrane::compositor
