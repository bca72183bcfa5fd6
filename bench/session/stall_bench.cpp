// How stale the picture is after a client stops reading for a while: one session of moving
// content (the fixture app repainting 30 times a second) over TCP; the client reads for 3 s,
// stops for S seconds, then reads for 3 s more. For the frames after the pause it prints how
// many arrived older than 1 s and 200 ms (capture stamp to arrival, same host), how long it
// took until a frame younger than 200 ms arrived, and the age of the first key frame.
// (Measured: a 10 s pause leaves every frame of the pause in the socket buffers of both
// hosts, unsent or unread, and they all arrive within milliseconds of the resume.)
//
//   stall_bench [--pause S] [--codec h264|vp9|av1] [--rounds N] 2>/dev/null
//
// Needs root (compositors run as a throwaway user created here). Not part of ctest.
#include "bench_support.h"
#include "client/client.h"
#include "client/session/session.h"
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

using namespace zephrane;
using namespace std::chrono_literals;

namespace {

const std::string USER_NAME = test::unique_user_name("zph_stall_bench");
constexpr const char* USER_PASSWORD = "stall-bench-pw-2";

const std::map<std::string, protocol::VideoCodec> CODECS = {
    {"h264", protocol::VideoCodec::H264}, {"vp9", protocol::VideoCodec::Vp9}, {"av1", protocol::VideoCodec::Av1}};

// Milliseconds from the frame's capture stamp to now.
double age_ms(const protocol::VideoFrame& frame) {
    return (static_cast<double>(bench::unix_us()) - static_cast<double>(frame.timestamp_us)) / 1000.0;
}

bool run_round(uint16_t port, protocol::VideoCodec codec, double pause) {
    auto connected = client::Client::connect(client::TcpTarget{"127.0.0.1", port, std::nullopt});
    if (!connected || !connected->hello() || !connected->authenticate(USER_NAME, USER_PASSWORD)) {
        std::fprintf(stderr, "cannot connect\n");
        return false;
    }
    protocol::SessionCreate request;
    request.mode = protocol::SessionMode::app("env", {std::string(test::TEST_APP_ANIMATE_ENV) + "=33", ZEPHRANE_TEST_APP});
    request.width = 1280;
    request.height = 720;
    request.supported_codecs = {codec};
    if (auto ready = client::create_session(*connected, request); !ready) {
        std::fprintf(stderr, "create: %s\n", ready.error().report().c_str());
        return false;
    }
    auto read_for = [&](std::chrono::milliseconds span, auto&& on_frame) {
        const auto until = bench::Clock::now() + span;
        while (bench::Clock::now() < until) {
            if (auto frame = client::next_video_frame(*connected, 500ms)) {
                on_frame(*frame);
            }
        }
    };
    read_for(3s, [](const protocol::VideoFrame&) {});
    std::this_thread::sleep_for(std::chrono::duration<double>(pause));

    const auto resumed = bench::Clock::now();
    int frames = 0, over_1s = 0, over_200ms = 0;
    double fresh_after = -1, first_key_age = -1;
    read_for(3s, [&](const protocol::VideoFrame& frame) {
        const double age = age_ms(frame);
        ++frames;
        over_1s += age > 1000 ? 1 : 0;
        over_200ms += age > 200 ? 1 : 0;
        if (fresh_after < 0 && age <= 200) {
            fresh_after = bench::ms_since(resumed);
        }
        if (first_key_age < 0 && frame.frame_type == protocol::FrameType::Keyframe) {
            first_key_age = age;
        }
    });
    std::printf("%8d %8d %10d %16.0f %16.0f\n", frames, over_1s, over_200ms, fresh_after, first_key_age);
    std::fflush(stdout);
    return client::close_current_session(*connected, 30s).has_value();
}

}  // namespace

int main(int argc, char** argv) {
    double pause = 10;
    int rounds = 3;
    std::string codec = "h264";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--pause" && i + 1 < argc) {
            pause = std::atof(argv[++i]);
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (arg == "--codec" && i + 1 < argc && CODECS.contains(argv[i + 1])) {
            codec = argv[++i];
        } else {
            std::fprintf(stderr, "usage: stall_bench [--pause S] [--codec h264|vp9|av1] [--rounds N]\n");
            return 2;
        }
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "stall_bench runs as root (compositors run as a throwaway user it creates)\n");
        return 1;
    }
    test::ThrowawayUser user(USER_NAME, USER_PASSWORD);
    test::TempDir runtime;
    test::TempDir logs;
    bench::Server server = bench::start_server(runtime.path(), logs.path());

    std::printf("%s at 1280x720, reading paused for %.0f s; frames in the 3 s after the pause\n", codec.c_str(), pause);
    std::printf("%8s %8s %10s %16s %16s\n", "frames", "> 1 s", "> 200 ms", "fresh after ms", "1st key age ms");
    for (int round = 0; round < rounds; ++round) {
        if (!run_round(server.port, CODECS.at(codec), pause)) {
            std::fprintf(stderr, "%s\n", server.process->stderr_text().c_str());
            return 1;
        }
    }
    return 0;
}
