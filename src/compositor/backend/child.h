#pragma once
// Starting programs as child processes, optionally as the leader of a new session and under
// another user's credentials. Only async-signal-safe calls run between fork and exec: every
// lookup (program path, environment, supplementary groups) is done before the fork.
#include "common/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrane::compositor {

struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, as initgroups would set them
};

// What to start. The program is looked up in the PATH of the calling process.
struct ChildSpec {
    std::string program;
    std::vector<std::string> args;  // without the program name
    std::vector<std::string> env;   // the complete environment, NAME=VALUE
    // Standard input, output and error; an invalid descriptor means the null device.
    UniqueFd stdin_fd;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
    bool new_session = false;  // setsid() in the child
    std::optional<Credentials> credentials;

    // A child description whose environment is a copy of this process's environment.
    static ChildSpec inheriting_environment(std::string program);
    void set_env(std::string_view name, std::string_view value);
    void remove_env(std::string_view name);
    // The value of NAME in env, if present.
    std::optional<std::string> env_value(std::string_view name) const;
};

// A started child. It is never left as a zombie: dropping or releasing an unreaped child
// hands it to a detached thread that reaps it when it exits, so that a liveness probe with
// signal 0 stops succeeding once the program is gone.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Non-blocking: the wait status once the child has exited; nothing while it runs
    // (or when the query fails, or it was reaped before).
    std::optional<int> try_wait();
    // Blocks until the child exits; its wait status.
    int wait();
    // Lets the child run on without this handle.
    void release();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Starts the child. The error is the errno of the failed step (fork, a step in the child
// such as setsid or setuid, or the exec itself).
std::expected<Child, int> spawn(ChildSpec spec);

// A short-lived program's end: its wait status and what it wrote.
struct ProgramRun {
    int status = 0;
    std::string out;
    std::string err;
};

// Why a short-lived program gave no result: it could not be started (`error` is the errno),
// or it was still running at the time-out (it is then killed; `error` is 0).
struct ProgramFailure {
    int error = 0;
    bool timed_out() const { return error == 0; }
    std::string to_string() const;
};

// Starts the child with its standard output and error captured (descriptors that `spec` sets
// for them are replaced) and waits for its exit, at most `timeout`. Output that a program
// leaves to a daemon it forked is collected only until the program itself exits.
std::expected<ProgramRun, ProgramFailure> run_to_end(ChildSpec spec, std::chrono::milliseconds timeout);

// The platform's description of an errno value, for example "No such file or directory".
std::string system_error_text(int error);

// A wait status in words: "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe_wait_status(int status);

}  // namespace zephrane::compositor
