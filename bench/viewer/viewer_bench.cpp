// Glass to glass: the fixture app changes colour (SIGUSR1) in a session, and the time until
// the changed pixel is on the X screen in zephrane-client's viewer window (read back from
// the X server with XGetImage, polled), against the time until a screenshot-style client
// (the client library's decoder, as `screenshot` uses it) has decoded a picture showing it,
// in the same run, on the same session, with the same encoder (libx264, 1280x720).
//
//   viewer_bench [--changes N] 2>/dev/null
//
// Starts its own Xvfb (a free display number), server and throwaway user; needs root.
// Not part of ctest.
#include "bench_support.h"
#include "client/client.h"
#include "client/session/session.h"
#include "client/session/video_stream.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/throwaway_user.h"
#include "support/x11_socket_dir.h"
#include "test_app_pattern.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zephrane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bench::Clock;
using bench::ms_since;

namespace {

constexpr const char* USER_NAME = "zph_view_bench";
constexpr const char* USER_PASSWORD = "view-bench-pw-2";
constexpr uint32_t WIDTH = 1280;
constexpr uint32_t HEIGHT = 720;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "viewer_bench: %s\n", what.c_str());
    std::exit(1);
}

// One pixel of the X screen, read back from the server.
class ScreenReader {
public:
    explicit ScreenReader(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) {
            fail("cannot open X display " + display);
        }
    }
    ~ScreenReader() { XCloseDisplay(display_); }

    test::Rgb pixel(int x, int y) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) {
            fail("XGetImage failed");
        }
        const unsigned long value = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return {static_cast<uint8_t>((value >> 16) & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF),
                static_cast<uint8_t>(value & 0xFF)};
    }

    // The screen position of a window's top left corner.
    std::pair<int, int> origin(unsigned long window) {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return {x, y};
    }

private:
    Display* display_;
};

// `changes` colour changes: for each, wait until `shows(color)` holds for the current colour,
// ask the app for the next one and time until `shows` holds for it.
std::vector<double> time_changes(pid_t app, uint32_t& color, int changes, const std::function<bool(uint32_t)>& shows) {
    std::vector<double> delays;
    for (int i = 0; i < changes; ++i) {
        const auto settle = Clock::now();
        while (!shows(color)) {
            if (ms_since(settle) > 10000) {
                fail("the picture did not settle on colour " + std::to_string(color));
            }
        }
        ++color;
        const auto asked = Clock::now();
        ::kill(app, SIGUSR1);
        while (!shows(color)) {
            if (ms_since(asked) > 10000) {
                fail("colour " + std::to_string(color) + " never showed");
            }
        }
        delays.push_back(ms_since(asked));
        std::this_thread::sleep_for(100ms);
    }
    return delays;
}

// The changes as the viewer window shows them on the X screen, at a point of the picture's
// top-left quadrant clear of the status line (the window shows the picture at 1:1).
std::vector<double> time_on_screen(const std::string& display, unsigned long window, pid_t app, uint32_t& color,
                                   int changes) {
    ScreenReader screen(display);
    const auto [wx, wy] = screen.origin(window);
    const uint32_t x = WIDTH / 4, y = HEIGHT / 4;
    return time_changes(app, color, changes, [&](uint32_t c) {
        // Poll gently: the X server and the viewer share the machine's cores with this loop.
        std::this_thread::sleep_for(1ms);
        return bench::app_color_at(screen.pixel(wx + static_cast<int>(x), wy + static_cast<int>(y)), x, y, WIDTH,
                                   HEIGHT, c);
    });
}

void report(const char* label, const std::vector<double>& delays) {
    std::printf("%-44s %s %6zu\n", label, bench::fmt_stats(bench::stats(delays)).c_str(), delays.size());
}

}  // namespace

int main(int argc, char** argv) {
    int changes = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--changes" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            changes = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: viewer_bench [--changes N]\n");
            return 2;
        }
    }
    if (::geteuid() != 0) {
        fail("runs as root (compositors run as a throwaway user it creates)");
    }
    if (auto prepared = test::prepare_x11_socket_dir(); !prepared.empty()) {
        fail(prepared);
    }
    test::ThrowawayUser user(USER_NAME, USER_PASSWORD);
    test::TempDir runtime;
    test::TempDir logs;
    const fs::path events = fs::path("/home") / USER_NAME / "app-events.jsonl";
    bench::Server server = bench::start_server(runtime.path(), logs.path());

    test::ChildProcess xvfb({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                            logs.path());
    const auto started = Clock::now();
    while (!xvfb.stdout_text().contains("\n")) {
        if (ms_since(started) > 20000) {
            fail("Xvfb did not start: " + xvfb.stderr_text());
        }
        std::this_thread::sleep_for(50ms);
    }
    const std::string display = ":" + xvfb.stdout_text().substr(0, xvfb.stdout_text().find('\n'));
    test::SpawnOptions on_display;
    on_display.env = {"DISPLAY=" + display};

    // The viewer, on a fresh session of the fixture app.
    test::SpawnOptions spawn;
    spawn.env = {"DISPLAY=" + display, std::string("ZEPHRANE_PASSWORD=") + USER_PASSWORD};
    test::ChildProcess viewer({test::built_binary("zephrane-client").string(), "-p", std::to_string(server.port), "-u",
                               USER_NAME, "create", "--codec", "h264", "--size", "1280x720", "--app", bench::fixture_app_command(events),
                               "view"},
                              logs.path(), spawn);
    const pid_t app = bench::wait_for_app(events, std::nullopt);
    std::string window;
    for (int i = 0; i < 200 && window.empty(); ++i) {
        auto found = test::run_process({"xdotool", "search", "--name", " - Zephrane$"}, on_display);
        window = found.status == 0 ? found.out.substr(0, found.out.find('\n')) : "";
        std::this_thread::sleep_for(50ms);
    }
    if (window.empty()) {
        fail("no viewer window: " + viewer.stderr_text());
    }
    const std::string session_id = viewer.stdout_text().substr(std::string("Session ").size(), 13);

    uint32_t color = 0;
    const auto on_screen = time_on_screen(display, std::stoul(window), app, color, changes);

    // Leave the viewer (Ctrl+Alt+Q detaches), then watch the same session with the decoder.
    test::run_process({"xdotool", "key", "ctrl+alt+q"}, on_display);
    if (viewer.wait_exit(20s) != 0) {
        fail("the viewer did not detach: " + viewer.stderr_text());
    }
    auto client = client::Client::connect(client::TcpTarget{"127.0.0.1", server.port, std::nullopt});
    if (!client || !client->hello() || !client->authenticate(USER_NAME, USER_PASSWORD)) {
        fail("cannot connect to the server");
    }
    protocol::SessionAttach attach;
    attach.session_id = session_id;
    attach.supported_codecs = {protocol::VideoCodec::H264};
    if (auto ready = client::attach_session(*client, attach); !ready) {
        fail("attach: " + ready.error().report());
    }
    client::VideoStream stream(*client);
    const auto decoded = time_changes(app, color, changes, [&](uint32_t c) {
        auto picture = stream.next_picture();
        if (!picture) {
            fail("stream: " + picture.error().report());
        }
        return bench::shows_color(*picture, c);
    });
    (void)client::close_current_session(*client);
    // Ended so that it removes its lock file and socket (a killed one leaves them).
    xvfb.signal(SIGTERM);
    xvfb.wait_exit(10s);

    std::printf("colour change in the session -> seen (libx264 %ux%u, %d changes each)\n", WIDTH, HEIGHT, changes);
    std::printf("%-44s %7s %7s %6s\n", "", "p50 ms", "p95 ms", "n");
    report("viewer window pixel on the X screen", on_screen);
    report("screenshot-style decoder (baseline)", decoded);
    const double ratio = bench::stats(on_screen).median / bench::stats(decoded).median;
    std::printf("viewer / baseline (p50): %.2f\n", ratio);
    return 0;
}
