/*
 * Runs an outside program under a deadline and an output cap. run_bounded makes non-blocking pipes
 * for the streams it is asked to connect and spawns the program in a new session. It then pumps
 * both pipes through `exchange` while SIGPIPE is blocked, and afterwards polls for the exit every
 * 10 ms or less. Output overflow or a missed deadline ends in kill_group, which signals the
 * program's whole group and reaps it.
 */
#include "server/session/bounded_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>
#include <utility>

namespace zephrane::server {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The size of each read from the output pipe; the buffer lives on the stack of `exchange`.
constexpr std::size_t READ_CHUNK = 64 * 1024;

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the whole
// server. For as long as this guard lives the calling thread has SIGPIPE blocked, and a
// SIGPIPE raised meanwhile is taken off the thread before it is unblocked again.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was already pending before the guard is left pending on exit, so only
        // signals raised under the guard are drained.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        // If blocking fails, `blocked_` stays false and the destructor touches neither the mask
        // nor pending signals.
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
    }
    ~SigpipeGuard() {
        if (!blocked_) {
            return;
        }
        if (!was_pending_) {
            const timespec no_wait{0, 0};
            // A zero timeout makes sigtimedwait take one pending SIGPIPE or return -1 at once. The
            // loop therefore drains every one before the old mask returns.
            while (sigtimedwait(&pipe_, nullptr, &no_wait) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool was_pending_ = false;
    bool blocked_ = false;
};

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    // Both ends are close-on-exec, so an exec does not carry them along unless they are
    // duplicated.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected("pipe: " + compositor::system_error_text(errno));
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int millis_until(Clock::time_point deadline) {
    // Rounding up keeps a deadline 0.3 ms away from giving a 0 ms busy poll. The clamp turns a
    // passed deadline into 0 and caps one wait at 60 s; the caller loops and checks again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Ends the program and everything it started in its group, and reaps it.
int kill_group(compositor::Child& child) {
    ::kill(-child.pid(), SIGKILL);
    ::kill(child.pid(), SIGKILL);
    return child.wait();
}

// Feeds the input and collects the output until both pipes are done, the output passes the
// limit, or the deadline comes. False when the deadline came first.
bool exchange(UniqueFd& in, std::string_view input, UniqueFd& out, std::size_t limit, ProgramRun& run,
              Clock::time_point deadline) {
    std::size_t written = 0;
    char buffer[READ_CHUNK];
    while (in.valid() || out.valid()) {
        pollfd fds[2];
        nfds_t count = 0;
        // A slot is the pipe's index in `fds`, or -1 once it is closed. For example, after the
        // input is done, the output sits in slot 0.
        const int in_slot = in.valid() ? static_cast<int>(count) : -1;
        if (in.valid()) {
            fds[count++] = pollfd{in.get(), POLLOUT, 0};
        }
        const int out_slot = out.valid() ? static_cast<int>(count) : -1;
        if (out.valid()) {
            fds[count++] = pollfd{out.get(), POLLIN, 0};
        }
        const int ready = ::poll(fds, count, millis_until(deadline));
        // Any poll error other than EINTR is reported like a missed deadline.
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready <= 0) {
            if (Clock::now() >= deadline) {
                return false;
            }
            continue;
        }
        // Nonzero revents include POLLERR and POLLHUP. A write to a reader that has gone then
        // fails with EPIPE, because SIGPIPE is blocked, and that closes the input.
        if (in_slot >= 0 && fds[in_slot].revents != 0) {
            const ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            // A program that stops reading early gets the rest no more; that is its choice.
            if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                // Closing the write end gives the program end-of-file on its standard input.
                in.reset();
            }
        }
        if (out_slot >= 0 && fds[out_slot].revents != 0) {
            const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                out.reset();
            } else if (n > 0) {
                // `output` never exceeds `limit`, so this cannot underflow. For example, with
                // limit 100, 90 kept and 20 read, 10 are appended and the run is flagged over the
                // limit.
                const std::size_t room = limit - run.output.size();
                run.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
                if (static_cast<std::size_t>(n) > room) {
                    run.output_over_limit = true;
                    return true;
                }
            }
        }
    }
    // Both pipes are closed: the input was written or abandoned, and the output reached
    // end-of-file.
    return true;
}

}  // namespace

bool ProgramRun::succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::expected<ProgramRun, ProgramFailure> run_bounded(compositor::ChildSpec spec, std::optional<std::string_view> input,
                                                   std::size_t output_limit, Clock::duration timeout) {
    // The deadline starts before the pipes and the spawn, so their time counts against `timeout`.
    const auto deadline = Clock::now() + timeout;
    UniqueFd in;
    UniqueFd out;
    if (input) {
        auto pipe = make_pipe();
        if (!pipe) {
            return std::unexpected(ProgramFailure{ProgramFailure::Kind::NotStarted, pipe.error()});
        }
        spec.stdin_fd = std::move(pipe->read_end);
        in = std::move(pipe->write_end);
        set_nonblocking(in.get());
    }
    if (output_limit > 0) {
        auto pipe = make_pipe();
        if (!pipe) {
            return std::unexpected(ProgramFailure{ProgramFailure::Kind::NotStarted, pipe.error()});
        }
        spec.stdout_fd = std::move(pipe->write_end);
        out = std::move(pipe->read_end);
        set_nonblocking(out.get());
    }
    // As leader of its own group, the program's pid doubles as the group id that kill_group
    // signals with `-pid`.
    spec.new_session = true;
    // Copied before `spec` is moved into spawn, for the time-out message.
    const std::string program = spec.program;
    auto child = compositor::spawn(std::move(spec));
    if (!child) {
        return std::unexpected(
            ProgramFailure{ProgramFailure::Kind::NotStarted, compositor::system_error_text(child.error())});
    }

    ProgramRun run;
    bool in_time;
    {
        // The guard lasts only for the exchange, the one place the pipes are written.
        SigpipeGuard guard;
        in_time = exchange(in, input.value_or(std::string_view()), out, output_limit, run, deadline);
    }
    // The over-limit run is still returned, with the wait status of the killed program.
    if (in_time && run.output_over_limit) {
        run.wait_status = kill_group(*child);
        return run;
    }
    while (in_time) {
        if (auto status = child->try_wait()) {
            run.wait_status = *status;
            return run;
        }
        if (Clock::now() >= deadline) {
            break;
        }
        // Sleeps at most 10 ms, and never past the deadline.
        std::this_thread::sleep_for(std::min<Clock::duration>(10ms, deadline - Clock::now()));
    }
    // Reached when the deadline passed in the exchange or while waiting. The message gives the
    // timeout in whole milliseconds, for example "2000 ms" for 2 s.
    kill_group(*child);
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    return std::unexpected(ProgramFailure{ProgramFailure::Kind::TimedOut,
                                          program + " did not finish within " + std::to_string(limit) + " ms"});
}

}  // namespace zephrane::server
