#pragma once
// Running real programs from tests: one-shot runs with captured output, and long-running
// children whose standard error goes to a file that the test can wait on.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::test {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct SpawnOptions {
    std::vector<std::string> env;  // extra NAME=VALUE entries, override the inherited ones
    std::optional<std::filesystem::path> cwd;
    std::string input;             // written to standard input, which is then closed
};

// Runs argv to completion. Fails the calling test (and returns status -1) if it does not
// finish within the timeout; the child is then killed.
ProcessResult run_process(const std::vector<std::string>& argv, const SpawnOptions& options = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The pid of a process running `program` (its executable's path) as `uid`, or nothing. For
// programs a compositor starts detached from itself, so that a test can signal them.
std::optional<pid_t> find_process_of(uid_t uid, const std::filesystem::path& program);

// A child process running in the background. Its standard output and standard error are
// appended to log files; standard input is /dev/null. Killed (SIGKILL) when dropped.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log_dir,
                 const SpawnOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string stdout_text() const;
    std::string stderr_text() const;
    // Polls standard error until it contains needle; false on timeout.
    bool wait_for_stderr(const std::string& needle,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits for the exit; the status as in ProcessResult, or nullopt on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void signal(int signo) const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
};

// Whether the process exists and has not ended: a zombie (an ended child its parent has not
// reaped yet) counts as ended.
bool process_running(pid_t pid);

// Resident memory of a process in kB, from /proc; -1 when it cannot be read.
long rss_kb(pid_t pid);

// The path of a binary built by this project, for example "zephrane-server".
std::filesystem::path built_binary(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_tcp_port();

}  // namespace zephrane::test
