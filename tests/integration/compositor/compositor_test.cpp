// The compositor handle against real compositors, started through the launcher as a
// throwaway user while this test (root) connects to their sockets: sway for applications
// and desktops (output management available) and the packaged cage (screencopy only).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "compositor/session/compositor.h"
#include "compositor/wayland/screencopy.h"
#include "support/files.h"
#include "support/polling.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/throwaway_user.h"
#include "support/user_suite.h"
#include "test_app_pattern.h"

namespace zephrane::compositor {
namespace {

using namespace std::chrono_literals;

// Whether the top-left width x height pixels of the frame show the test app's pattern
// (colour index 0) for a window of that size, leaving out a band of 2 pixels around the
// quadrant borders.
bool shows_test_pattern_in(const RgbaFrame& frame, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0 || width > frame.width || height > frame.height ||
        frame.data.size() != size_t{frame.width} * frame.height * 4) {
        return false;
    }
    const uint32_t mid_x = width / 2;
    const uint32_t mid_y = height / 2;
    for (uint32_t y = 0; y < height; ++y) {
        if (y + 2 >= mid_y && y <= mid_y + 2) {
            continue;
        }
        for (uint32_t x = 0; x < width; ++x) {
            if (x + 2 >= mid_x && x <= mid_x + 2) {
                continue;
            }
            const uint8_t* pixel = &frame.data[(size_t{y} * frame.width + x) * 4];
            const test::Rgb want = test::test_app_pattern_rgb(x, y, width, height, 0);
            if (pixel[0] != want.r || pixel[1] != want.g || pixel[2] != want.b || pixel[3] != 255) {
                return false;
            }
        }
    }
    return true;
}

// The app's window fills the whole output.
bool shows_test_pattern(const RgbaFrame& frame) { return shows_test_pattern_in(frame, frame.width, frame.height); }

// The app's window sits in the top-left corner at a size of its own choosing: its size is
// twice the extent of the top-left quadrant's colour.
bool shows_test_pattern_window(const RgbaFrame& frame) {
    const test::Rgb top_left = test::test_app_palette(0);
    auto same = [&](uint32_t x, uint32_t y) {
        const uint8_t* pixel = &frame.data[(size_t{y} * frame.width + x) * 4];
        return pixel[0] == top_left.r && pixel[1] == top_left.g && pixel[2] == top_left.b;
    };
    if (frame.width == 0 || frame.height == 0 || !same(0, 0)) {
        return false;
    }
    uint32_t half_width = 0;
    while (half_width < frame.width && same(half_width, 0)) {
        ++half_width;
    }
    uint32_t half_height = 0;
    while (half_height < frame.height && same(0, half_height)) {
        ++half_height;
    }
    return shows_test_pattern_in(frame, 2 * half_width, 2 * half_height);
}

// Captures until `wanted` accepts a frame (the app may not have painted yet) or 15 s pass;
// returns the last frame captured.
std::optional<RgbaFrame> capture_until(Compositor& compositor, const std::function<bool(const RgbaFrame&)>& wanted) {
    std::optional<RgbaFrame> last;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto frame = compositor.capture_frame(false);
        EXPECT_TRUE(frame.has_value()) << frame.error().to_string();
        if (!frame) {
            return last;
        }
        last = std::move(*frame);
        if (wanted(*last)) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

// Waits until the process is gone or a zombie; false after 10 s.
bool wait_gone(uint32_t pid) {
    return test::eventually([&] { return !test::process_running(static_cast<pid_t>(pid)); }, 10s);
}

// The lines a logger (by default the compositor handle's) logs while the test runs.
class SessionLog {
public:
    explicit SessionLog(const std::string& name = "zephrane_compositor::session")
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)), log_(logger(name)) {
        sink_->set_pattern("%l %v");
        log_->sinks().push_back(sink_);
    }
    ~SessionLog() { log_->sinks().pop_back(); }
    bool matches(const std::regex& line) const {
        for (const auto& logged : sink_->last_formatted()) {
            if (std::regex_search(logged, line)) {
                return true;
            }
        }
        return false;
    }
    bool contains(const std::string& line) const {
        for (const auto& logged : sink_->last_formatted()) {
            if (logged.find(line) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> log_;
};

// One throwaway user for the suite; each test's compositors are killed after it.
class CompositorTest : public test::ThrowawayUserSuite {
protected:
    static void SetUpTestSuite() { create_suite_user(test::unique_user_name("zcapture_comp")); }

    // Ends the compositors this test started, each with its process group.
    void TearDown() override {
        for (const uint32_t pid : started_) {
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
        }
    }

    static CompositorConfig app_config(uint32_t width, uint32_t height) {
        return CompositorConfig{protocol::SessionMode::app(ZEPHRANE_TEST_APP, {}), std::nullopt, width, height};
    }

    CreatedCompositor create(CompositorConfig config, CompositorPrograms programs = SWAY) {
        auto created = Compositor::create(std::move(config), (log_dir_.path() / "compositor.log").string(),
                                          user_->name(), programs);
        if (!created) {
            ADD_FAILURE() << created.error().to_string() << "\n" << compositor_log();
            throw std::runtime_error("compositor did not start");
        }
        started_.push_back(created->pid);
        return std::move(*created);
    }

    std::string compositor_log() const {
        return test::read_file(log_dir_.path() / "compositor.log");
    }

    static constexpr CompositorPrograms SWAY{CompositorProgram::Sway, CompositorProgram::Sway};

    test::TempDir log_dir_;
    std::vector<uint32_t> started_;
};

TEST_F(CompositorTest, CapturesTheAppAndFollowsAResize) {
    SessionLog log;
    SessionLog capture_log("zephrane_compositor::screencopy");
    auto [compositor, pid, start_time, uid] = create(app_config(1280, 720));
    EXPECT_GT(pid, 0u);
    EXPECT_EQ(compositor.backend_label(), "sway");
    EXPECT_TRUE(compositor.has_resizer());
    EXPECT_TRUE(log.contains("info Screen capturer connected to sway (" + compositor.socket_name() + ")"));
    EXPECT_TRUE(log.contains("info Compositor features missing (sway): cursor (no image capture)"));
    EXPECT_FALSE(compositor.has_cursor_capturer());
    EXPECT_TRUE(log.contains("warning Cursor shape capture unavailable (no ext_output_image_capture_source_manager_v1 "
                             "global (compositor lacks staging cursor-capture support)) - client-side cursor mode "
                             "will show a generic placeholder instead of the real shape"));

    auto frame = capture_until(compositor, shows_test_pattern);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->width, 1280u);
    EXPECT_EQ(frame->height, 720u);
    EXPECT_TRUE(shows_test_pattern(*frame));
    // The first capture names the buffer format it uses, by name, fourcc or wl_shm origin and
    // code; sway offers XRGB8888 or ARGB8888.
    EXPECT_TRUE(capture_log.matches(std::regex(
        R"(info Screencopy format: [AX]RGB8888\((wl_shm|[AX]R24)\) \([0-9]+\), 1280x720 stride=5120)")));

    ASSERT_TRUE(compositor.resize(1920, 1080).has_value());
    EXPECT_EQ(compositor.config().width, 1920u);
    EXPECT_EQ(compositor.config().height, 1080u);
    auto resized = compositor.capture_frame(false);
    ASSERT_TRUE(resized.has_value()) << resized.error().to_string();
    EXPECT_EQ(resized->width, 1920u);
    EXPECT_EQ(resized->height, 1080u);
    EXPECT_EQ(resized->data.size(), size_t{1920} * 1080 * 4);
    // The app repaints at the new size.
    frame = capture_until(compositor, shows_test_pattern);
    ASSERT_TRUE(frame.has_value());
    EXPECT_TRUE(shows_test_pattern(*frame));
}

TEST_F(CompositorTest, AttachesToARunningCompositorAndFailsOnceItIsGone) {
    std::string socket;
    std::string runtime_dir;
    uint32_t pid = 0;
    {
        auto created = create(app_config(1280, 720));
        socket = created.compositor.socket_name();
        runtime_dir = created.compositor.runtime_dir();
        pid = created.pid;

        // A second handle on the same compositor, brought to its own size by the initial
        // resize.
        auto attached = Compositor::attach(app_config(1600, 900), socket, runtime_dir, {pid, user_->uid()});
        ASSERT_TRUE(attached.has_value()) << attached.error().to_string();
        EXPECT_EQ(attached->backend_label(), "compositor");
        auto frame =
            capture_until(*attached, [](const RgbaFrame& f) { return f.width == 1600 && shows_test_pattern(f); });
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->width, 1600u);
        EXPECT_EQ(frame->height, 900u);
        EXPECT_TRUE(shows_test_pattern(*frame));
    }
    // Dropping the handles left the compositor running.
    auto live = Compositor::attach(app_config(1600, 900), socket, runtime_dir, {pid, user_->uid()});
    ASSERT_TRUE(live.has_value()) << live.error().to_string();

    ASSERT_EQ(::kill(-static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(wait_gone(pid));
    const std::string path = runtime_dir + "/" + socket;
    // A killed compositor leaves its socket file behind, which then refuses connections.
    const std::string reason = std::filesystem::exists(path) ? "Connection refused" : "No such file or directory";
    // A handle whose compositor died reports it on its next capture.
    auto lost = live->capture_frame(false);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().kind(), CompositorError::Kind::Capture);
    EXPECT_TRUE(lost.error().to_string().starts_with("capture error: capture failed: waiting for buffer info: "))
        << lost.error().to_string();

    auto after = Compositor::attach(app_config(1280, 720), socket, runtime_dir, {pid, user_->uid()});
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind(), CompositorError::Kind::Wayland);
    EXPECT_EQ(after.error().to_string(),
              "wayland error: connect to compositor: wayland connect: " + path + ": " + reason);
}

// A sway desktop shows the shell's window beside a bar, so the app fills only part of the
// output.
TEST_F(CompositorTest, DesktopRunsTheConfiguredShell) {
    SessionLog log;
    CompositorConfig config{protocol::SessionMode::desktop(), std::string(ZEPHRANE_TEST_APP), 1280, 720};
    auto [compositor, pid, start_time, uid] = create(std::move(config));
    EXPECT_EQ(compositor.backend_label(), "sway");
    EXPECT_TRUE(log.contains(std::string("info Desktop shell: ") + ZEPHRANE_TEST_APP));
    const test::Rgb top_left = test::test_app_palette(0);
    auto app_pixels = [&](const RgbaFrame& f) {
        std::size_t count = 0;
        for (std::size_t i = 0; i + 3 < f.data.size(); i += 4) {
            count += f.data[i] == top_left.r && f.data[i + 1] == top_left.g && f.data[i + 2] == top_left.b;
        }
        return count;
    };
    auto frame = capture_until(compositor, [&](const RgbaFrame& f) { return app_pixels(f) > 100000; });
    ASSERT_TRUE(frame.has_value());
    EXPECT_GT(app_pixels(*frame), 100000u) << "the shell's window shows";
    EXPECT_FALSE(shows_test_pattern(*frame)) << "the bar and the window's title take their room";
}

// The packaged cage offers screencopy but no output management: the handle works, resizing
// is refused.
TEST_F(CompositorTest, RealCageCapturesWithoutResize) {
    SessionLog log;
    auto [compositor, pid, start_time, uid] =
        create(app_config(1280, 720), {CompositorProgram::Cage, CompositorProgram::Labwc});
    EXPECT_EQ(compositor.backend_label(), "cage");
    EXPECT_FALSE(compositor.has_resizer());
    EXPECT_TRUE(log.contains("info Compositor features missing (cage): input (no virtual keyboard or pointer), resize "
                             "(no output management), clipboard (no data control), cursor (no image capture)"));
    EXPECT_TRUE(log.contains("warning OutputResizer unavailable (no output manager global) - remote resize disabled"));

    // cage leaves the app's window at the size the app picks.
    auto frame = capture_until(compositor, shows_test_pattern_window);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->width, 1280u);
    EXPECT_EQ(frame->height, 720u);
    EXPECT_TRUE(shows_test_pattern_window(*frame));

    auto resized = compositor.resize(1920, 1080);
    ASSERT_FALSE(resized.has_value());
    EXPECT_EQ(resized.error().to_string(), "wayland error: output manager not available");
    EXPECT_EQ(compositor.config().width, 1280u);

    // The screen capturer alone, as the cursor watch and benchmarks use it.
    auto capturer = ScreenCapturer::connect(compositor.socket_name(), compositor.runtime_dir(), {pid, uid});
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    auto direct = capturer->capture_frame(true);
    ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
    EXPECT_EQ(direct->width, 1280u);
}

// Waiting for a frame blocks on the connection (a few dispatches per capture, no roundtrips
// on a version 3 screencopy), the kept buffer's view stays within its bounds, and a capture
// that asks for a change gives nothing while the output is still and the picture once the
// app paints a new one.
TEST_F(CompositorTest, CaptureWaitsBlockAndAStillOutputGivesNothingUntilItChanges) {
    auto [compositor, pid, start_time, uid] = create(app_config(640, 480));
    ASSERT_TRUE(capture_until(compositor, shows_test_pattern).has_value());
    const auto app = test::find_process_of(uid, ZEPHRANE_TEST_APP);
    ASSERT_TRUE(app.has_value());
    auto capturer = ScreenCapturer::connect(compositor.socket_name(), compositor.runtime_dir(), {pid, uid});
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();

    constexpr uint64_t CAPTURES = 10;
    const uint64_t roundtrips = capturer->roundtrips();
    const uint64_t dispatches = capturer->dispatches();
    for (uint64_t i = 0; i < CAPTURES; ++i) {
        auto pixels = capturer->capture_pixels({});
        ASSERT_TRUE(pixels.has_value()) << pixels.error().to_string();
        ASSERT_TRUE(pixels->has_value()) << "a capture that does not wait for a change always brings a picture";
        const PixelView& view = **pixels;
        EXPECT_EQ(view.width, 640u);
        EXPECT_EQ(view.height, 480u);
        EXPECT_GE(view.stride, view.width * view.bytes_per_pixel);
    }
    EXPECT_EQ(capturer->roundtrips() - roundtrips, 0u) << "sway 1.7 offers screencopy version 3";
    EXPECT_LE(capturer->dispatches() - dispatches, 8 * CAPTURES) << "the wait spins";

    // Damage left from before may bring a few pictures; then the still output brings none.
    const CaptureRequest changed_only{.overlay_cursor = false, .only_changed = true, .change_wait = 100ms};
    bool still = false;
    for (int i = 0; i < 30 && !still; ++i) {
        auto pixels = capturer->capture_pixels(changed_only);
        ASSERT_TRUE(pixels.has_value()) << pixels.error().to_string();
        still = !pixels->has_value();
    }
    ASSERT_TRUE(still);
    const uint64_t still_dispatches = capturer->dispatches();
    for (int i = 0; i < 10; ++i) {
        auto pixels = capturer->capture_pixels(changed_only);
        ASSERT_TRUE(pixels.has_value()) << pixels.error().to_string();
        EXPECT_FALSE(pixels->has_value()) << "nothing changed on screen";
    }
    // One wake per wait, plus a liveness roundtrip about once a second.
    EXPECT_LE(capturer->dispatches() - still_dispatches, 30u) << "the wait for a change spins";

    ::kill(*app, SIGUSR1);
    bool changed = false;
    for (int i = 0; i < 100 && !changed; ++i) {
        auto pixels = capturer->capture_pixels(changed_only);
        ASSERT_TRUE(pixels.has_value()) << pixels.error().to_string();
        changed = pixels->has_value();
    }
    EXPECT_TRUE(changed) << "the app's new colour was not captured";
}

TEST_F(CompositorTest, ScreenCapturerReportsAMissingSocket) {
    auto capturer = ScreenCapturer::connect("wayland-404", log_dir_.path().string(), {2, 0});
    ASSERT_FALSE(capturer.has_value());
    EXPECT_EQ(capturer.error().to_string(),
              "wayland connect: " + (log_dir_.path() / "wayland-404").string() + ": No such file or directory");
}

// Only the recorded compositor, through its own socket, is ever connected to: not through a
// symbolic link (which a user could point at another user's compositor), not a socket of
// another user, not a socket served by another process, not a name that leaves the runtime
// directory.
TEST_F(CompositorTest, RefusesEverySocketButTheRecordedCompositorsOwn) {
    auto created = create(app_config(1280, 720));
    const std::string socket = created.compositor.socket_name();
    const std::string runtime_dir = created.compositor.runtime_dir();
    const std::string path = runtime_dir + "/" + socket;
    const CompositorPeer right{created.pid, user_->uid()};
    ASSERT_EQ(created.uid, user_->uid());
    ASSERT_TRUE(Compositor::attach(app_config(1280, 720), socket, runtime_dir, right).has_value());

    test::TempDir links;
    std::filesystem::create_symlink(path, links.path() / "wayland-link");
    const std::string link = (links.path() / "wayland-link").string();
    const std::string prefix = "wayland error: connect to compositor: wayland connect: ";
    const struct {
        std::string socket;
        std::string runtime_dir;
        CompositorPeer peer;
        std::string error;
    } cases[] = {
        {"wayland-link", links.path().string(), right,
         prefix + link + ": refusing a symbolic link as the compositor socket"},
        {socket, runtime_dir, {created.pid, 0}, prefix + path + ": socket owned by uid " +
                                                     std::to_string(user_->uid()) + ", expected uid 0"},
        {socket, runtime_dir, {created.pid + 1, user_->uid()},
         prefix + path + ": socket served by pid " + std::to_string(created.pid) + " uid " +
             std::to_string(user_->uid()) + ", expected the compositor pid " + std::to_string(created.pid + 1) +
             " uid " + std::to_string(user_->uid())},
        {"../" + std::filesystem::path(runtime_dir).filename().string() + "/" + socket, runtime_dir, right,
         prefix + "invalid socket name '../" + std::filesystem::path(runtime_dir).filename().string() + "/" + socket +
             "'"},
        {"compositor.log", log_dir_.path().string(), right,
         prefix + (log_dir_.path() / "compositor.log").string() + ": not a socket"},
    };
    for (const auto& c : cases) {
        auto refused = Compositor::attach(app_config(1280, 720), c.socket, c.runtime_dir, c.peer);
        ASSERT_FALSE(refused.has_value()) << c.error;
        EXPECT_EQ(refused.error().to_string(), c.error);
    }
}

// A compositor that stops answering (here: stopped with SIGSTOP) costs a capture or a resize
// at most the answer time, and the handle then reports it as hung.
TEST_F(CompositorTest, AHungCompositorTimesCaptureAndResizeOut) {
    auto created = create(app_config(1280, 720));
    auto& compositor = created.compositor;
    ASSERT_TRUE(compositor.capture_frame(false).has_value());
    ASSERT_TRUE(compositor.has_resizer());
    EXPECT_FALSE(compositor.unresponsive());

    ASSERT_EQ(::kill(static_cast<pid_t>(created.pid), SIGSTOP), 0);
    auto frame = compositor.capture_frame(false);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().to_string(),
              "capture error: capture failed: waiting for buffer info: timed out after 10000 ms");
    EXPECT_TRUE(compositor.unresponsive());
    auto resized = compositor.resize(1024, 768);
    ASSERT_FALSE(resized.has_value());
    EXPECT_EQ(resized.error().to_string(),
              "wayland error: resize: apply failed: roundtrip: timed out after 10000 ms");
    ASSERT_EQ(::kill(static_cast<pid_t>(created.pid), SIGCONT), 0);
}

// A compositor the server cannot reach once it runs is ended with what it started, instead
// of running on unrecorded. The fake cage reports a socket it never creates.
TEST_F(CompositorTest, ACompositorThatCannotBeReachedIsEnded) {
    test::TempDir bin;
    const auto fake = bin.path() / "cage";
    const auto pids = bin.path() / "pids";
    std::ofstream(fake) << "#!/bin/sh\n"
                           "shift 2\n"
                           "WAYLAND_DISPLAY=wayland-never \"$@\" &\n"
                           "echo $$ $! > " << pids.string() << "\n"
                           "exec sleep 600\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    test::ScopedEnv path_env("PATH", bin.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    const CompositorConfig config{protocol::SessionMode::app("sleep", {"600"}), std::nullopt, 640, 480};
    auto created = Compositor::create(config, (log_dir_.path() / "compositor.log").string(), std::nullopt,
                                      {CompositorProgram::Cage, CompositorProgram::Labwc});
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(created.error().to_string().starts_with("wayland error: connect to cage: wayland connect: "))
        << created.error().to_string();
    std::ifstream listed(pids);
    uint32_t compositor_pid = 0;
    uint32_t app_pid = 0;
    ASSERT_TRUE(listed >> compositor_pid >> app_pid);
    EXPECT_TRUE(wait_gone(compositor_pid)) << "the compositor runs on";
    EXPECT_TRUE(wait_gone(app_pid)) << "its app runs on";
}

}  // namespace
}  // namespace zephrane::compositor
