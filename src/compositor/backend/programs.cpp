/*
 * Runs short-lived helper programs and collects their output through a pipe under a time limit.
 * program_output spawns the child with standard output and error on the pipe's write end. It reads
 * through read_until_end until end of file or the deadline, kills the child's process group on
 * timeout, and then waits for the child. has_program builds on it by running `which`, and
 * detect_desktop_shell uses has_program to pick a terminal and possibly wrap it in a Plasma shell.
 */
#include "compositor/backend/programs.h"

#include "compositor/backend/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zephrane::compositor {
namespace {

// Output beyond this is not kept: the callers read a version line or nothing at all.
constexpr std::size_t MAX_OUTPUT = 64 * 1024;

// Reads until end of file or the deadline; false at the deadline.
bool read_until_end(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
    char buffer[4096];
    while (true) {
        // The remaining time is recomputed on each pass, so the limit covers the whole read and
        // not each poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // poll returning 0 means the deadline passed; any error other than EINTR also ends with
        // false.
        if (ready <= 0) {
            return false;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 is end of file, which comes once every write end of the pipe is closed.
        if (n <= 0) {
            return true;
        }
        // Output past MAX_OUTPUT is still read and then dropped, so the pipe keeps draining while
        // only the first 64 KiB is kept.
        if (out.size() < MAX_OUTPUT) {
            out.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), MAX_OUTPUT - out.size()));
        }
    }
}

}  // namespace

std::optional<std::string> program_output(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) {
        return std::nullopt;
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    ChildSpec spec = ChildSpec::inheriting_environment(program);
    spec.args = args;
    spec.stdout_fd = UniqueFd(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 0));
    // Both write-end descriptors go into the spec, so after spawn this function holds only the
    // read end.
    spec.stderr_fd = std::move(write_end);
    // Its own process group, so that a program that hangs is ended with what it started.
    spec.new_session = true;
    auto child = spawn(std::move(spec));
    if (!child) {
        return std::nullopt;
    }
    std::string out;
    const bool ended = read_until_end(read_end.get(), out, std::chrono::steady_clock::now() + limit);
    // The negative pid kills the whole group; the wait below then reaps the child.
    if (!ended) {
        ::kill(-child->pid(), SIGKILL);
    }
    const int status = child->wait();
    // A timeout, death by a signal and a nonzero exit status all give nothing, even if some output
    // was read.
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return out;
}

bool has_program(const std::string& name) { return program_output("which", {name}).has_value(); }

std::string detect_desktop_shell() {
    std::string terminal = "xterm";
    // The list is tried in order, and the first program found wins.
    for (const char* candidate : {"konsole", "foot", "alacritty", "xfce4-terminal"}) {
        if (has_program(candidate)) {
            terminal = candidate;
            break;
        }
    }
    if (has_program("plasmashell") && has_program("dbus-run-session")) {
        // For foot this gives dbus-run-session sh -c 'plasmashell & exec foot': plasmashell runs
        // in the background, and the terminal takes the inner shell's place.
        return "dbus-run-session sh -c 'plasmashell & exec " + terminal + "'";
    }
    return terminal;
}

}  // namespace zephrane::compositor
