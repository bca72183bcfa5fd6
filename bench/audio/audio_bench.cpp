// A session's sound end to end: from the start of a tone played into the session's sink to
// the first decoded block at the client that is not silent, over zephrane-server (record
// of the sink's monitor, Opus, the control stream) and the client library.
//
//   audio_bench [--tones N] 2>/dev/null
//
// Baseline, in the same run and on the same tones: a plain libpulse-simple record of the
// same monitor in this process with the same 20 ms fragments, first block that is not all
// zeros. (A record with PulseAudio's default buffer attributes cannot be measured beside
// them: a source runs at the lowest latency any of its streams asks for.) Tones are 200 ms of 440 Hz, written as 20 ms blocks to a playback stream on
// the session's sink; a tone starts when its first block is handed to PulseAudio.
//
// Needs root (the compositor runs as a throwaway user created here, with that user's
// PulseAudio daemon started here). Not part of ctest.
#include "client/client.h"
#include "client/session/session.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/throwaway_user.h"
#include "support/tone.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace zephrane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string USER_NAME = test::unique_user_name("zph_aud_bench");
constexpr const char* USER_PASSWORD = "aud-bench-pw-8";
constexpr std::size_t BLOCK_BYTES = 3840;  // 20 ms of 48 kHz stereo s16le

// Moments at which a listener first saw sound, in arrival order.
class Arrivals {
public:
    void add(Clock::time_point at) {
        std::lock_guard lock(mutex_);
        times_.push_back(at);
    }
    // The first arrival in [from, until), as milliseconds after `from`.
    std::optional<double> first_after(Clock::time_point from, Clock::time_point until) {
        std::lock_guard lock(mutex_);
        for (auto at : times_) {
            if (at >= from && at < until) {
                return std::chrono::duration<double, std::milli>(at - from).count();
            }
        }
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
};

double median(std::vector<double> values) {
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

pa_simple* open_stream(const std::string& server, pa_stream_direction_t direction, const std::string& device,
                       const pa_buffer_attr* attr) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    int error = 0;
    pa_simple* stream = pa_simple_new(server.c_str(), "audio_bench", direction, device.c_str(), "bench", &spec,
                                      nullptr, attr, &error);
    if (stream == nullptr) {
        std::fprintf(stderr, "pa_simple_new(%s): %s\n", device.c_str(), pa_strerror(error));
        std::exit(1);
    }
    return stream;
}

pa_buffer_attr fragments_of(uint32_t bytes) {
    pa_buffer_attr attr{};
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = bytes;
    attr.tlength = bytes;
    return attr;
}

// Records the monitor until `running` goes false; notes every block that is not all zeros.
void direct_listener(const std::string& server, const std::string& source, const pa_buffer_attr* attr,
                     std::atomic<bool>& running, Arrivals& arrivals) {
    pa_simple* stream = open_stream(server, PA_STREAM_RECORD, source, attr);
    std::vector<int16_t> block(BLOCK_BYTES / 2);
    while (running) {
        int error = 0;
        if (pa_simple_read(stream, block.data(), BLOCK_BYTES, &error) < 0) {
            break;
        }
        if (std::any_of(block.begin(), block.end(), [](int16_t s) { return s != 0; })) {
            arrivals.add(Clock::now());
        }
    }
    pa_simple_free(stream);
}

}  // namespace

int main(int argc, char** argv) {
    int tones = 25;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tones") == 0 && i + 1 < argc) {
            tones = std::max(1, std::atoi(argv[++i]));
        }
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "audio_bench runs as root (the compositor runs as a throwaway user it creates)\n");
        return 1;
    }
    test::ThrowawayUser user(USER_NAME, USER_PASSWORD);
    test::TempDir runtime;
    test::TempDir logs;
    const fs::path user_runtime = "/run/user/" + std::to_string(user.uid());
    fs::create_directories(user_runtime);
    if (::chown(user_runtime.c_str(), user.uid(), user.gid()) != 0) {
        std::perror("chown");
        return 1;
    }
    fs::permissions(user_runtime, fs::perms::owner_all);
    auto pulse = test::run_process({"setpriv", "--reuid=" + std::to_string(user.uid()),
                                    "--regid=" + std::to_string(user.gid()), "--init-groups", "env",
                                    "XDG_RUNTIME_DIR=" + user_runtime.string(), "HOME=/home/" + USER_NAME,
                                    "pulseaudio", "--daemonize=yes", "--exit-idle-time=-1"});
    if (pulse.status != 0) {
        std::fprintf(stderr, "pulseaudio: %s\n", pulse.err.c_str());
        return 1;
    }

    const uint16_t port = test::free_tcp_port();
    test::SpawnOptions spawn;
    spawn.env = {"XDG_RUNTIME_DIR=" + runtime.path().string(), "PATH=" + std::string(std::getenv("PATH")),
                 "NO_COLOR=1"};
    test::ChildProcess server({test::built_binary("zephrane-server").string(), "--port", std::to_string(port), "--auth"},
                              logs.path(), spawn);
    if (!server.wait_for_stderr("Listening on")) {
        std::fprintf(stderr, "the server did not start:\n%s\n", server.stderr_text().c_str());
        return 1;
    }
    auto connected = client::Client::connect(client::TcpTarget{"127.0.0.1", port, std::nullopt});
    if (!connected || !connected->hello() || !connected->authenticate(USER_NAME, USER_PASSWORD)) {
        std::fprintf(stderr, "cannot connect to the server\n");
        return 1;
    }
    client::Client& client = *connected;
    protocol::SessionCreate request;
    request.mode = protocol::SessionMode::app(ZEPHRANE_TEST_APP, {});
    request.width = 640;
    request.height = 480;
    request.audio = true;
    request.supported_codecs = {protocol::VideoCodec::H264};
    auto ready = client::create_session(client, request);
    if (!ready) {
        std::fprintf(stderr, "create: %s\n%s\n", ready.error().report().c_str(), server.stderr_text().c_str());
        return 1;
    }
    if (!server.wait_for_stderr("Audio capture started")) {
        std::fprintf(stderr, "no audio capture:\n%s\n", server.stderr_text().c_str());
        return 1;
    }
    // This process is root: it reaches the user's sound server through the session's own
    // record socket, as the server does.
    const std::string sink = "zephrane_" + ready->session_id;
    const std::string address = "unix:" + user_runtime.string() + "/pulse/" + sink + ".socket";

    std::atomic<bool> running{true};
    Arrivals through_server, direct;
    std::thread client_listener([&] {
        test::OpusPacketDecoder decoder;
        while (running) {
            auto media = client::next_media(client, 500ms);
            if (!media) {
                continue;
            }
            if (auto* chunk = std::get_if<protocol::AudioChunk>(&*media)) {
                auto pcm = decoder.decode(chunk->data);
                if (test::peak(pcm) > 500) {
                    through_server.add(Clock::now());
                }
            }
        }
    });
    const pa_buffer_attr fragments = fragments_of(BLOCK_BYTES);
    std::thread direct_listener_thread(
        [&] { direct_listener(address, sink + ".monitor", &fragments, running, direct); });

    pa_simple* player = open_stream(address, PA_STREAM_PLAYBACK, sink, &fragments);
    std::vector<int16_t> tone(BLOCK_BYTES / 2 * 10);
    for (std::size_t i = 0; i < tone.size() / 2; ++i) {
        const auto value = static_cast<int16_t>(std::lround(std::sin(2 * std::numbers::pi * 440 * i / 48000.0) * 12000));
        tone[2 * i] = tone[2 * i + 1] = value;
    }
    std::this_thread::sleep_for(1s);  // let the record streams settle
    std::vector<Clock::time_point> starts;
    for (int t = 0; t < tones; ++t) {
        starts.push_back(Clock::now());
        int error = 0;
        if (pa_simple_write(player, tone.data(), tone.size() * 2, &error) < 0 || pa_simple_drain(player, &error) < 0) {
            std::fprintf(stderr, "playback: %s\n", pa_strerror(error));
            return 1;
        }
        // A gap of silence between tones.
        std::this_thread::sleep_for(500ms);
    }
    starts.push_back(Clock::now());
    running = false;
    pa_simple_free(player);
    client_listener.join();
    direct_listener_thread.join();

    auto latencies = [&](Arrivals& arrivals) {
        std::vector<double> values;
        for (std::size_t t = 0; t + 1 < starts.size(); ++t) {
            if (auto ms = arrivals.first_after(starts[t], starts[t + 1])) {
                values.push_back(*ms);
            }
        }
        return values;
    };
    const auto server_ms = latencies(through_server);
    const auto direct_ms = latencies(direct);
    std::printf("== Tone start -> first non-silent block, %d tones of 200 ms at 440 Hz ==\n", tones);
    std::printf("%-52s %9s %6s\n", "path", "p50 ms", "heard");
    std::printf("%-52s %9.1f %6zu\n", "zephrane-server -> client, decoded Opus", median(server_ms), server_ms.size());
    std::printf("%-52s %9.1f %6zu\n", "baseline: libpulse-simple record, 20 ms fragments", median(direct_ms),
                direct_ms.size());
    std::printf("ratio (server p50 / baseline p50): %.2f\n", median(server_ms) / median(direct_ms));

    (void)client::close_current_session(client);
    const std::string pid_text = [&] {
        std::ifstream file(user_runtime / "pulse" / "pid");
        std::string text;
        file >> text;
        return text;
    }();
    if (!pid_text.empty()) {
        ::kill(std::stoi(pid_text), SIGTERM);  // the daemon this run started
    }
    std::error_code ignored;
    fs::remove_all(user_runtime, ignored);
    return 0;
}
