/*
 * Starts programs for tests in two ways. run_process wires a child to pipes, feeds its stdin from
 * a thread and collects stdout and stderr with poll until both close or the deadline passes.
 * ChildProcess sends output to files in a log directory, which stdout_text, stderr_text and
 * wait_for_stderr reread on each call. Both go through spawn, which puts the child in its own
 * process group, so kills aimed at -pid also reach its descendants. The other helpers read /proc,
 * locate built binaries and pick a loopback port.
 */
#include "support/process.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zephrane::test {
namespace {

// Shell-style codes: exit 3 gives 3, death by SIGKILL (9) gives 137, anything else -1.
int decode_status(int raw) {
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    if (WIFSIGNALED(raw)) {
        return 128 + WTERMSIG(raw);
    }
    return -1;
}

// The inherited environment with the given NAME=VALUE entries replacing or added.
std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    // An inherited entry whose name appears in extra is dropped and extra is appended, so an extra
    // PATH replaces the inherited one; "DISPLAY=" keeps the name with an empty value.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto& x : extra) {
            if (x.substr(0, x.find('=')) == name) {
                overridden = true;
            }
        }
        if (!overridden) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers point into v's strings, so v must outlive the result; the trailing nullptr ends the
// array as exec expects.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Forks and execs; in the child, fds[0..2] become stdin/stdout/stderr.
pid_t spawn(std::vector<std::string> argv, const SpawnOptions& options, int in_fd, int out_fd, int err_fd) {
    // Everything the child needs is built before fork, so the child makes only system calls before
    // exec.
    auto env = merged_env(options.env);
    auto c_argv = c_strings(argv);
    auto c_env = c_strings(env);
    std::string cwd = options.cwd ? options.cwd->string() : std::string();
    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        // Exit code 126 marks a failed chdir and 127 a failed exec, and decode_status reports them
        // as the status.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        ::execvpe(c_argv[0], c_argv.data(), c_env.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const SpawnOptions& options,
                          std::chrono::milliseconds timeout) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    // The parent closes the child's ends here; while it held the write ends, its reads would never
    // see end of file.
    pid_t pid = spawn(argv, options, in_pipe[0], out_pipe[1], err_pipe[1]);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    // Feed stdin from a thread so a child that writes a lot before reading cannot deadlock us.
    std::thread feeder([fd = in_pipe[1], input = options.input] {
        ::signal(SIGPIPE, SIG_IGN);
        // With SIGPIPE ignored, a child that closes stdin early makes write fail, which ends the
        // loop; partial writes resume at off.
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = ::write(fd, input.data() + off, input.size() - off);
            if (n <= 0) {
                break;
            }
            off += static_cast<size_t>(n);
        }
        ::close(fd);
    });

    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Slot 0 is stdout and slot 1 stderr; a finished stream gets fd -1, which poll skips.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    bool timed_out = false;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is recomputed each round, so the timeout bounds the whole run: with
        // 60 s and 45 s spent, poll waits at most 15 s.
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP still leads to a read; once the data is drained it returns 0 and the stream
            // is closed.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[65536];
                ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
                if (r <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_count;
                } else {
                    (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(r));
                }
            }
        }
    }
    // Killing the pid as well as its group also reaches a child that has not yet become group
    // leader.
    if (timed_out) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "timed out: " << argv[0];
    }
    for (auto& f : fds) {
        if (f.fd >= 0) {
            ::close(f.fd);
        }
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    // Joined only after reaping: with the child gone, a pending write fails and the feeder
    // returns.
    feeder.join();
    // A timed-out run reports -1 whatever signal ended it.
    result.status = timed_out ? -1 : decode_status(raw);
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log_dir,
                           const SpawnOptions& options) {
    // The test process's pid plus a counter keeps names apart, e.g. "Xvfb-4242-0.out", then
    // "Xvfb-4242-1.out".
    static std::atomic<int> counter{0};
    std::string stem = std::filesystem::path(argv[0]).filename().string() + "-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter++);
    out_path_ = log_dir / (stem + ".out");
    err_path_ = log_dir / (stem + ".err");
    // Standard input is /dev/null; both log files are created or emptied.
    int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
        throw std::runtime_error("cannot open child log files in " + log_dir.string());
    }
    pid_ = spawn(argv, options, in_fd, out_fd, err_fd);
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
}

ChildProcess::~ChildProcess() {
    // Only a child that wait_exit has not yet reaped is killed and reaped here, group first.
    if (!status_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
}

std::string ChildProcess::stdout_text() const { return read_file(out_path_); }
std::string ChildProcess::stderr_text() const { return read_file(err_path_); }

// Rereads the file every 20 ms; the final check after the deadline still counts text written
// during the last sleep.
bool ChildProcess::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stderr_text().find(needle) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return stderr_text().find(needle) != std::string::npos;
}

// The status is cached, so later calls and the destructor know the child was reaped; nullopt
// leaves it running.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) {
        return status_;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = decode_status(raw);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Only the process itself is signalled, not its group.
void ChildProcess::signal(int signo) const { ::kill(pid_, signo); }

std::optional<pid_t> find_process_of(uid_t uid, const std::filesystem::path& program) {
    // Only numeric entries are processes; through the error_code, a link that cannot be read
    // compares as an empty path instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code error;
        struct stat owner {};
        if (std::filesystem::read_symlink(entry.path() / "exe", error) == program &&
            ::stat(entry.path().c_str(), &owner) == 0 && owner.st_uid == uid) {
            // The first match in directory order is returned.
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return std::nullopt;
}

std::filesystem::path built_binary(const std::string& name) {
    return std::filesystem::path(ZEPHRANE_BUILD_DIR) / "bin" / name;
}

bool process_running(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state follows the command name, which is in parentheses and may hold any byte.
    const auto end_of_name = stat.rfind(')');
    // Skipping ") " reaches the state letter; rfind finds the last ')', so a name containing ')'
    // still parses, and an unreadable file gives false.
    return end_of_name != std::string::npos && end_of_name + 2 < stat.size() && stat[end_of_name + 2] != 'Z';
}

long rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            // "VmRSS:   1234 kB" gives 1234: stol skips the spaces and stops before "kB".
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

uint16_t free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; the port is read back and the socket closed, so another
    // process may bind it before the caller does.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace zephrane::test
