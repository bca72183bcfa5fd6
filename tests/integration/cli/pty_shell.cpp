#include "pty_shell.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zephrane::test {

PtyShell::PtyShell(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& cwd) {
    std::vector<std::string> args = argv, vars = env;
    std::vector<char*> c_args, c_env;
    for (auto& a : args) {
        c_args.push_back(a.data());
    }
    c_args.push_back(nullptr);
    for (auto& v : vars) {
        c_env.push_back(v.data());
    }
    c_env.push_back(nullptr);
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 200;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) {
        throw std::runtime_error("forkpty failed");
    }
    if (pid_ == 0) {
        if (::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        ::execvpe(c_args[0], c_args.data(), c_env.data());
        ::_exit(127);
    }
    drain(std::chrono::milliseconds(500));
}

PtyShell::~PtyShell() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(master_);
}

void PtyShell::drain(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50))) > 0) {
            char buf[4096];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) {
                return;  // the shell has gone
            }
            screen_.append(buf, static_cast<size_t>(n));
        }
    }
}

void PtyShell::type(std::string_view keys, std::chrono::milliseconds settle) {
    size_t off = 0;
    while (off < keys.size()) {
        ssize_t n = ::write(master_, keys.data() + off, keys.size() - off);
        if (n <= 0) {
            break;
        }
        off += static_cast<size_t>(n);
        drain(std::chrono::milliseconds(0));
    }
    drain(settle);
}

std::vector<std::string> PtyShell::lines_until_done(const std::filesystem::path& file,
                                                    std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(file);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            if (line == "DONE") {
                return lines;
            }
            lines.push_back(line);
        }
        drain(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("no DONE in " + file.string() + "; terminal showed:\n" + screen_);
}

}  // namespace zephrane::test
