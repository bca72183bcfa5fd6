/*
 * Starts child processes and reports their fate. ChildSpec collects the program, arguments,
 * environment, descriptors and credentials. spawn turns everything into C arrays before forking,
 * then the child runs exec_child, which uses only async-signal-safe calls and reports a failure's
 * errno through a close-on-exec pipe. Child owns the pid and makes sure it is reaped. run_to_end
 * builds on spawn, capturing output through non-blocking pipes until the program exits or the
 * time-out kills it.
 */
#include "compositor/backend/child.h"

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace zephrane::compositor {
namespace {

bool env_entry_has_name(std::string_view entry, std::string_view name) {
    // An entry matches only as NAME=...: for "HOME", "HOME=/root" matches, but "HOMEDIR=/x" and a
    // bare "HOME" do not.
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// The candidate paths execvp would try, computed before the fork.
std::vector<std::string> exec_candidates(const std::string& program) {
    // A name containing a slash is used as it stands, with no PATH search.
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> out;
    while (true) {
        const auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty PATH element means the current directory: with PATH "/bin::/usr/bin", "x" gives
        // "/bin/x", "./x" and "/usr/bin/x".
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (colon == std::string_view::npos) {
            break;
        }
        dirs.remove_prefix(colon + 1);
    }
    return out;
}

// The pointers point into `items`, which must outlive the result and stay unmodified. The trailing
// null ends the array, as exec requires.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

void reap_in_background(pid_t pid) {
    // Blocks in waitpid on its own thread, retrying after EINTR, so that the caller never waits.
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

[[noreturn]] void report_and_exit(int error_pipe, int error) {
    // Sends the errno as a raw int, which spawn's read expects. _exit skips the exit handlers and
    // buffers copied from the parent.
    while (::write(error_pipe, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls. Never returns.
[[noreturn]] void exec_child(const ChildSpec& spec, const int stdio[3], int error_pipe, char* const argv[],
                             char* const envp[], const std::vector<char*>& candidates) {
    auto fail = [error_pipe](int error) { report_and_exit(error_pipe, error); };
    if (spec.new_session && ::setsid() < 0) {
        fail(errno);
    }
    if (spec.credentials) {
        const auto& c = *spec.credentials;
        // Groups and gid are changed before the uid, because once the uid is dropped the process
        // may no longer change them.
        if (::setgroups(c.groups.size(), c.groups.data()) < 0) {
            fail(errno);
        }
        if (::setgid(c.gid) < 0) {
            fail(errno);
        }
        if (::setuid(c.uid) < 0) {
            fail(errno);
        }
    }
    for (int target = 0; target < 3; ++target) {
        // dup2 onto itself would keep the close-on-exec flag, so clear it instead.
        const int r = stdio[target] == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(stdio[target], target);
        if (r < 0) {
            fail(errno);
        }
    }
    // Nothing else the server holds open (listening sockets, connections, other sessions'
    // files) may leak into a process that outlives the server. Best effort on old kernels.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // Signal state survives exec: give the program the defaults.
    sigset_t none;
    ::sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    // exec keeps ignored signals ignored, so SIGPIPE is set back to its default action explicitly.
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);

    int error = ENOENT;
    bool denied = false;
    // Searches like execvp: a missing file or directory moves on to the next candidate, a denied
    // one is remembered, and any other error stops the search.
    for (char* candidate : candidates) {
        if (candidate == nullptr) {
            break;
        }
        ::execve(candidate, argv, envp);
        error = errno;
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR) {
            break;
        }
    }
    // Example: /a/x is not executable and /b/x does not exist, so the search reports EACCES rather
    // than ENOENT.
    report_and_exit(error_pipe, denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

}  // namespace

ChildSpec ChildSpec::inheriting_environment(std::string program) {
    ChildSpec spec;
    spec.program = std::move(program);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        spec.env.emplace_back(*e);
    }
    return spec;
}

void ChildSpec::set_env(std::string_view name, std::string_view value) {
    // Removing the name first keeps at most one entry per name.
    remove_env(name);
    env.push_back(std::string(name) + "=" + std::string(value));
}

void ChildSpec::remove_env(std::string_view name) {
    std::erase_if(env, [name](const std::string& entry) { return env_entry_has_name(entry, name); });
}

std::optional<std::string> ChildSpec::env_value(std::string_view name) const {
    for (const auto& entry : env) {
        if (env_entry_has_name(entry, name)) {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, true)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child currently held is handed to the background reaper before this handle takes
        // over another.
        release();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, true);
    }
    return *this;
}

Child::~Child() { release(); }

std::optional<int> Child::try_wait() {
    // Once reaped, the pid may belong to another process, so it is never waited on again.
    if (reaped_) {
        return std::nullopt;
    }
    int status = 0;
    // Returns 0 while the child runs and -1 on failure; neither marks the child reaped.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) {
        return std::nullopt;
    }
    reaped_ = true;
    return status;
}

int Child::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            // On any error other than EINTR it returns -1 and leaves reaped_ unchanged.
            return -1;
        }
    }
    reaped_ = true;
    return status;
}

void Child::release() {
    // pid_ > 0 excludes the -1 left in moved-from handles.
    if (!reaped_ && pid_ > 0) {
        reap_in_background(pid_);
    }
    reaped_ = true;
}

std::expected<Child, int> spawn(ChildSpec spec) {
    // Everything the child needs, prepared while allocating is still allowed.
    UniqueFd null_fd;
    // /dev/null is opened at most once and shared by every missing standard descriptor.
    auto stdio_fd = [&](const UniqueFd& fd) -> std::expected<int, int> {
        if (fd.valid()) {
            return fd.get();
        }
        if (!null_fd.valid()) {
            null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (!null_fd.valid()) {
                return std::unexpected(errno);
            }
        }
        return null_fd.get();
    };
    int stdio[3];
    const UniqueFd* fds[3] = {&spec.stdin_fd, &spec.stdout_fd, &spec.stderr_fd};
    for (int i = 0; i < 3; ++i) {
        auto fd = stdio_fd(*fds[i]);
        if (!fd) {
            return std::unexpected(fd.error());
        }
        stdio[i] = *fd;
    }
    std::vector<std::string> argv_strings;
    argv_strings.push_back(spec.program);
    argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
    auto argv = c_strings(argv_strings);
    auto envp = c_strings(spec.env);
    // getenv and allocation are not async-signal-safe, so the PATH search happens here before the
    // fork.
    auto candidate_strings = exec_candidates(spec.program);
    auto candidates = c_strings(candidate_strings);

    int pipe_fds[2];
    // With O_CLOEXEC, a successful exec closes the child's write end, and the parent's read then
    // sees end-of-file.
    if (::pipe2(pipe_fds, O_CLOEXEC) < 0) {
        return std::unexpected(errno);
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);

    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::unexpected(errno);
    }
    if (pid == 0) {
        exec_child(spec, stdio, write_end.get(), argv.data(), envp.data(), candidates);
    }
    // The parent's write end must be closed too, or the read below would never end.
    write_end.reset();
    Child child(pid);
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(read_end.get(), &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    // A full int means the child reported an errno and exited, so it is reaped before the error is
    // returned.
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        child.wait();
        return std::unexpected(child_error);
    }
    // End-of-file means the exec succeeded.
    return child;
}

std::string ProgramFailure::to_string() const {
    return timed_out() ? std::string("timed out") : system_error_text(error);
}

namespace {

// Appends what is readable now; false once the pipe reached its end or failed.
bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Only EAGAIN means the pipe is still open but empty; end-of-file and other errors close
        // that stream.
        return n < 0 && errno == EAGAIN;
    }
}

}  // namespace

std::expected<ProgramRun, ProgramFailure> run_to_end(ChildSpec spec, std::chrono::milliseconds timeout) {
    // Index 0 is standard output and 1 is standard error. The parent keeps [i][0] and the child
    // gets [i][1].
    UniqueFd pipes[2][2];
    for (auto& pipe : pipes) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) {
            return std::unexpected(ProgramFailure{errno});
        }
        pipe[0].reset(fds[0]);
        pipe[1].reset(fds[1]);
    }
    // The child's ends block like ordinary standard output.
    for (auto& pipe : pipes) {
        ::fcntl(pipe[1].get(), F_SETFL, 0);
    }
    spec.stdout_fd = std::move(pipes[0][1]);
    spec.stderr_fd = std::move(pipes[1][1]);
    // Read before spec is moved into spawn.
    const bool own_group = spec.new_session;
    auto child = spawn(std::move(spec));
    if (!child) {
        return std::unexpected(ProgramFailure{child.error()});
    }
    ProgramRun run;
    std::string* sinks[2] = {&run.out, &run.err};
    bool open[2] = {true, true};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto status = child->try_wait()) {
            // One last read after the exit; anything written after this is not collected.
            for (int i = 0; i < 2; ++i) {
                if (open[i]) {
                    drain(pipes[i][0].get(), *sinks[i]);
                }
            }
            run.status = *status;
            return run;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            const pid_t pid = child->pid();
            ::kill(own_group ? -pid : pid, SIGKILL);
            child->wait();
            // error 0 is the time-out marker tested by timed_out().
            return std::unexpected(ProgramFailure{0});
        }
        pollfd fds[2];
        nfds_t count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (open[i]) {
                fds[count] = {pipes[i][0].get(), POLLIN, 0};
                which[count++] = i;
            }
        }
        // Short polls: the exit is noticed by waitpid, since a forked daemon may keep the
        // pipes open.
        const int wait_ms = static_cast<int>(std::min<long>(left.count(), 20));
        // With both streams closed, count is 0 and poll only sleeps, so the loop keeps checking
        // for the exit.
        if (::poll(fds, count, wait_ms) > 0) {
            for (nfds_t k = 0; k < count; ++k) {
                if (fds[k].revents != 0) {
                    // End-of-file raises POLLHUP, and drain then returns false, which drops that
                    // stream from later polls.
                    open[which[k]] = drain(fds[k].fd, *sinks[which[k]]);
                }
            }
        }
    }
}

std::string system_error_text(int error) { return std::system_category().message(error); }

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) {
        return "exit status: " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // Gives for example "KILL" for 9, and null for a number it has no name for.
        const char* abbrev = ::sigabbrev_np(sig);
        std::string text = "signal: " + std::to_string(sig);
        if (abbrev != nullptr) {
            text += std::string(" (SIG") + abbrev + ")";
        }
        if (WCOREDUMP(status)) {
            text += " (core dumped)";
        }
        return text;
    }
    // Reached for statuses that are neither an exit nor a termination by signal, such as a stopped
    // child.
    return "wait status: " + std::to_string(status);
}

}  // namespace zephrane::compositor
