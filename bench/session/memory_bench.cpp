// What a server's memory comes back to once its sessions end: the server's resident set at
// start, while N sessions of a moving picture run side by side, and a few seconds after they
// were all closed, for each codec asked for, one round after the other on one server.
//
//   memory_bench [--sessions N] [--seconds S] [--codec h264|vp9|av1]... 2>/dev/null
//
// Needs root (compositors run as a throwaway user created here). Not part of ctest.
#include "bench_support.h"
#include "client/client.h"
#include "client/session/session.h"
#include "client/session/video_stream.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/throwaway_user.h"
#include "test_app_pattern.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace zephrane;
using namespace std::chrono_literals;

namespace {

const std::string USER_NAME = test::unique_user_name("zph_memory_bench");
constexpr const char* USER_PASSWORD = "memory-bench-pw-5";

const std::map<std::string, protocol::VideoCodec> CODECS = {
    {"h264", protocol::VideoCodec::H264}, {"vp9", protocol::VideoCodec::Vp9}, {"av1", protocol::VideoCodec::Av1}};

// One session of the fixture app repainting 30 times a second: takes its video for `seconds`,
// then closes it. Returns the frames taken, or -1 when the session could not run.
int run_session(uint16_t port, protocol::VideoCodec codec, double seconds) {
    auto connected = client::Client::connect(client::TcpTarget{"127.0.0.1", port, std::nullopt});
    if (!connected || !connected->hello() || !connected->authenticate(USER_NAME, USER_PASSWORD)) {
        return -1;
    }
    protocol::SessionCreate request;
    request.mode = protocol::SessionMode::app("env", {std::string(test::TEST_APP_ANIMATE_ENV) + "=33", ZEPHRANE_TEST_APP});
    request.width = 1280;
    request.height = 720;
    request.supported_codecs = {codec};
    if (!client::create_session(*connected, request)) {
        return -1;
    }
    client::VideoStream stream(*connected);
    int frames = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (stream.next(2s)) {
            ++frames;
        }
    }
    return client::close_current_session(*connected, 30s) ? frames : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = 4;
    double seconds = 10;
    std::vector<std::string> codecs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sessions" && i + 1 < argc) {
            sessions = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--codec" && i + 1 < argc && CODECS.contains(argv[i + 1])) {
            codecs.emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: memory_bench [--sessions N] [--seconds S] [--codec h264|vp9|av1]...\n");
            return 2;
        }
    }
    if (codecs.empty()) {
        codecs = {"h264", "av1"};
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "memory_bench runs as root (compositors run as a throwaway user it creates)\n");
        return 1;
    }
    test::ThrowawayUser user(USER_NAME, USER_PASSWORD);
    test::TempDir runtime;
    test::TempDir logs;
    bench::Server server = bench::start_server(runtime.path(), logs.path());
    const pid_t pid = server.process->pid();
    std::this_thread::sleep_for(1s);

    std::printf("%d sessions at 1280x720 side by side, %.0f s each; server resident set in MB\n", sessions, seconds);
    std::printf("%-6s %8s %10s %14s %8s\n", "codec", "before", "running", "3 s after end", "frames");
    for (const std::string& name : codecs) {
        const double before = test::rss_kb(pid) / 1024.0;
        std::vector<int> frames(sessions, 0);
        std::vector<std::thread> clients;
        for (int s = 0; s < sessions; ++s) {
            clients.emplace_back([&, s] { frames[s] = run_session(server.port, CODECS.at(name), seconds); });
        }
        // The peak is sampled while every session encodes (they start within a few seconds).
        double running = 0;
        const auto sample_until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < sample_until) {
            running = std::max(running, test::rss_kb(pid) / 1024.0);
            std::this_thread::sleep_for(200ms);
        }
        for (auto& client : clients) {
            client.join();
        }
        std::this_thread::sleep_for(3s);
        const double after = test::rss_kb(pid) / 1024.0;
        int total = 0;
        for (int f : frames) {
            if (f < 0) {
                std::fprintf(stderr, "a %s session did not run:\n%s\n", name.c_str(),
                             server.process->stderr_text().c_str());
                return 1;
            }
            total += f;
        }
        std::printf("%-6s %8.1f %10.1f %14.1f %8d\n", name.c_str(), before, running, after, total);
        std::fflush(stdout);
    }
    return 0;
}
