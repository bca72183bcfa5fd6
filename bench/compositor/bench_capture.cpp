// Frames per second of back-to-back Compositor::capture_frame at 1280x720 and 1920x1080 on
// the sway-backed cage stand-in, beside `grim -t ppm - > /dev/null` on the same compositor
// in the same run. Prints the ratio of the time per capture, ours / grim (below 1: ours is
// faster). Runs as root; the compositor runs as a throwaway user.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compositor/session/compositor.h"
#include "support/temp_dir.h"
#include "support/throwaway_user.h"
#include "support/x11_socket_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zephrane::compositor::Compositor;
using zephrane::compositor::CompositorConfig;

constexpr auto MEASURE_TIME = std::chrono::seconds(3);

// Both getters return 0 instead of dividing by zero when nothing was counted. For example, 90
// captures in 3.0 s give 30.0 fps and 33.33 ms per capture.
struct Rate {
    int captures = 0;
    double seconds = 0;
    double per_capture_ms() const { return captures > 0 ? seconds * 1000.0 / captures : 0; }
    double fps() const { return seconds > 0 ? captures / seconds : 0; }
};

// Runs `capture` back to back for MEASURE_TIME after two warm-up runs; false if one failed.
bool measure(const std::function<bool()>& capture, Rate& rate) {
    // The two warm-up captures are not counted, so one-time setup on the first calls stays out of
    // the rate.
    for (int i = 0; i < 2; ++i) {
        if (!capture()) {
            return false;
        }
    }
    const auto start = Clock::now();
    // The do-while counts at least one capture. The last capture can end after MEASURE_TIME, so
    // the elapsed time is read again below rather than taken as MEASURE_TIME.
    do {
        if (!capture()) {
            return false;
        }
        ++rate.captures;
    } while (Clock::now() - start < MEASURE_TIME);
    rate.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return true;
}

// One `grim -t ppm -` with its output thrown away, as `> /dev/null` would.
bool run_grim(const std::vector<std::string>& env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout is opened on /dev/null, so the PPM data is written and then discarded.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"grim", "-t", "ppm", "-", nullptr};
    // The array holds pointers into the strings of `env`, so the caller's vector must outlive the
    // spawn. The const_cast is needed only because posix_spawnp takes non-const pointers.
    std::vector<char*> envp;
    for (const auto& entry : env) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "grim", &actions, nullptr, const_cast<char* const*>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno, which is why strerror takes
    // rc.
    if (rc != 0) {
        std::fprintf(stderr, "bench_capture: cannot start grim: %s\n", std::strerror(rc));
        return false;
    }
    int status = 0;
    // A grim that was killed by a signal or exited nonzero counts as a failed capture, and measure
    // stops at it.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_capture: grim failed\n");
        return false;
    }
    return true;
}

void report(const char* who, const Rate& rate) {
    std::printf("  %-5s %5d captures in %.2f s = %6.1f fps (%6.2f ms per capture)\n", who, rate.captures, rate.seconds,
                rate.fps(), rate.per_capture_ms());
}

}  // namespace

int main() {
    // A failure here is only reported: the benchmark still tries to start the compositor.
    if (auto failed = zephrane::test::prepare_x11_socket_dir(); !failed.empty()) {
        std::fprintf(stderr, "bench_capture: %s\n", failed.c_str());
    }
    const char* path = std::getenv("PATH");
    zephrane::test::ThrowawayUser user("zcapture_bench");
    zephrane::test::TempDir logs;
    // The compositor starts at 1280x720, and the loop below resizes it before each size is
    // measured.
    CompositorConfig config{zephrane::protocol::SessionMode::app(ZEPHRANE_TEST_APP, {}), std::nullopt, 1280, 720};
    auto created = Compositor::create(std::move(config), (logs.path() / "compositor.log").string(), user.name(),
                                      {zephrane::compositor::CompositorProgram::Sway, zephrane::compositor::CompositorProgram::Sway});
    if (!created) {
        std::fprintf(stderr, "bench_capture: %s\n", created.error().to_string().c_str());
        return 1;
    }
    Compositor& compositor = created->compositor;
    // grim gets only PATH and a WAYLAND_DISPLAY that holds the full path to the compositor's
    // socket. When PATH is unset, a fixed fallback is used.
    const std::vector<std::string> grim_env = {
        std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
        "WAYLAND_DISPLAY=" + compositor.runtime_dir() + "/" + compositor.socket_name(),
    };

    std::printf("bench_capture: back-to-back captures on sway (%s), %lld s each\n",
                compositor.socket_name().c_str(), static_cast<long long>(MEASURE_TIME.count()));
    int status = 0;
    for (const auto& [width, height] : {std::pair{1280u, 720u}, std::pair{1920u, 1080u}}) {
        if (auto resized = compositor.resize(width, height); !resized) {
            std::fprintf(stderr, "bench_capture: %s\n", resized.error().to_string().c_str());
            return 1;
        }
        Rate ours;
        Rate grim;
        // This holds the width of the last frame captured, so the printout shows whether the
        // resize reached the captured frames.
        uint32_t captured_width = 0;
        const bool ours_ok = measure(
            [&] {
                auto frame = compositor.capture_frame(false);
                if (!frame) {
                    std::fprintf(stderr, "bench_capture: %s\n", frame.error().to_string().c_str());
                    return false;
                }
                captured_width = frame->width;
                return true;
            },
            ours);
        const bool grim_ok = measure([&] { return run_grim(grim_env); }, grim);
        std::printf("%ux%u (captured %u wide):\n", width, height, captured_width);
        report("ours", ours);
        report("grim", grim);
        // The ratio is printed only when both sides measured; for example, 8 ms against 20 ms
        // prints 0.40. Any failure makes the exit status 1, but the next size is still run.
        if (ours_ok && grim_ok && grim.per_capture_ms() > 0) {
            std::printf("  ratio (ours / grim per capture): %.2f\n", ours.per_capture_ms() / grim.per_capture_ms());
        } else {
            status = 1;
        }
    }
    return status;
}
