#include "server_env.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace zephrane::test {
namespace fs = std::filesystem;

ServerEnv::ServerEnv() : runtime_(dir_.path() / "runtime"), config_(dir_.path() / "config") {
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
}

ServerEnv::~ServerEnv() {
    for (int fd : sockets_) {
        ::close(fd);
    }
}

std::vector<std::string> ServerEnv::env() const {
    return {"XDG_RUNTIME_DIR=" + runtime_.string(), "XDG_CONFIG_HOME=" + config_.string(), "NO_COLOR=1",
            "SPDLOG_LEVEL=info"};
}

std::vector<std::string> ServerEnv::argv(const std::vector<std::string>& args) const {
    std::vector<std::string> out = {built_binary("zephrane-server").string()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

ProcessResult ServerEnv::run(const std::vector<std::string>& args) const { return run_process(argv(args), {.env = env()}); }

void ServerEnv::add_record(const std::string& id, pid_t pid, const std::string& mode, unsigned width, unsigned height,
                           unsigned long long created, bool audio, bool live) {
    const std::string display = "wayland-" + id;
    fs::create_directories(sessions_dir() / "logs");
    std::ofstream(sessions_dir() / (id + ".session"))
        << "session_id=" << id << "\ncompositor_pid=" << pid << "\nwayland_display=" << display << "\nmode=" << mode
        << "\nwidth=" << width << "\nheight=" << height << "\ncreated_at_unix=" << created
        << "\naudio=" << (audio ? "true" : "false") << "\nowner=\nruntime_dir=" << runtime_.string() << "\n";
    std::ofstream(sessions_dir() / "logs" / (id + ".log")) << "compositor log\n";
    if (live) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = (runtime_ / display).string();
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        ::listen(fd, 1);
        sockets_.push_back(fd);
    }
}

std::vector<std::string> log_messages(const std::string& stderr_text, const std::string& module) {
    std::vector<std::string> out;
    std::istringstream in(stderr_text);
    std::string line;
    const std::string marker = " " + module + ": ";
    while (std::getline(in, line)) {
        auto at = line.find(marker);
        if (at != std::string::npos) {
            out.push_back(line.substr(at + marker.size()));
        }
    }
    return out;
}

}  // namespace zephrane::test
