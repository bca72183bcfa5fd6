// zephrane-client's viewer window on real sessions (sway, run as a throwaway user), shown on
// an Xvfb display the test starts itself: the picture reaches the X screen, xdotool's keys
// and clicks reach the session's applications, resizing the window resizes the session,
// and closing the window detaches.
//
// Xvfb and the client are ended by their process ids; compositors by the process group their
// session record names.
#include "server/registry/registry.h"
#include "support/app_events.h"
#include "support/files.h"
#include "support/polling.h"
#include "support/process.h"
#include "support/session_server.h"
#include "support/temp_dir.h"
#include "support/throwaway_user.h"
#include "support/typing.h"
#include "support/user_suite.h"
#include "test_app_pattern.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zephrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::read_file;

constexpr const char* USER_NAME = "zph_view_it";
constexpr const char* USER_PASSWORD = "view-it-pw-5";

// An Xvfb server on a display number it picks itself (-displayfd), ended with the test.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const fs::path& log_dir)
        : server_({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, log_dir) {
        EXPECT_TRUE(eventually([&] { return server_.stdout_text().contains("\n"); }, 20s)) << server_.stderr_text();
        name_ = ":" + server_.stdout_text().substr(0, server_.stdout_text().find('\n'));
        // Clients get in once it answers.
        EXPECT_TRUE(eventually([&] { return run({"xdpyinfo"}).status == 0; }, 20s)) << server_.stderr_text();
    }
    std::string log() const { return server_.stderr_text(); }
    // Ended so that it removes its lock file and socket (a killed one leaves them).
    ~VirtualDisplay() {
        server_.signal(SIGTERM);
        server_.wait_exit(10s);
    }
    const std::string& name() const { return name_; }

    // Runs an X client (xdotool, import, ...) on this display.
    test::ProcessResult run(std::vector<std::string> argv) const {
        test::SpawnOptions options;
        options.env = {"DISPLAY=" + name_};
        return test::run_process(argv, options, 30s);
    }

private:
    test::ChildProcess server_;
    std::string name_;
};

// Whether two "#RRGGBB" colours are the same up to the video's compression error.
bool near(const std::string& seen, const std::string& wanted) {
    if (seen.size() != 7 || wanted.size() != 7) {
        return false;
    }
    for (std::size_t i = 1; i < 7; i += 2) {
        const long a = std::strtol(seen.substr(i, 2).c_str(), nullptr, 16);
        const long b = std::strtol(wanted.substr(i, 2).c_str(), nullptr, 16);
        if (std::abs(a - b) > 12) {
            return false;
        }
    }
    return true;
}

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

class ViewerTest : public test::ThrowawayUserSuite {
protected:
    static void SetUpTestSuite() { create_suite_user(USER_NAME, USER_PASSWORD); }

    void SetUp() override {
        ASSERT_EQ(::chown(files_.path().c_str(), user_->uid(), user_->gid()), 0);
        std::vector<std::string> argv = {test::built_binary("zephrane-server").string(), "--port",
                                         std::to_string(port_), "--auth"};
        server_ = test::start_session_server(argv, {.runtime_dir = runtime_.path(), .log_dir = logs_.path(), .log_level = "debug"});
        display_ = std::make_unique<VirtualDisplay>(logs_.path());
    }

    void TearDown() override {
        viewer_.reset();
        for (const auto& record : test::session_records(runtime_.path())) {
            if (record.compositor_pid > 1) {
                ::kill(-static_cast<pid_t>(record.compositor_pid), SIGKILL);
            }
        }
        display_.reset();
        server_.reset();
    }

    std::vector<std::string> client_argv(std::vector<std::string> args) const {
        std::vector<std::string> argv = {test::built_binary("zephrane-client").string(), "-p", std::to_string(port_),
                                         "-u", USER_NAME};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    test::SpawnOptions client_options() const {
        test::SpawnOptions options;
        options.env = {std::string("ZEPHRANE_PASSWORD=") + USER_PASSWORD, "DISPLAY=" + display_->name()};
        return options;
    }

    // Starts `zephrane-client create ... view` in the background and waits for its window.
    void start_viewer(std::vector<std::string> create_args) {
        auto argv = client_argv({"create", "--codec", "h264"});
        argv.insert(argv.end(), create_args.begin(), create_args.end());
        argv.push_back("view");
        viewer_ = std::make_unique<test::ChildProcess>(argv, viewer_logs_.path(), client_options());
        ASSERT_TRUE(eventually(
            [&] {
                auto found = display_->run({"xdotool", "search", "--onlyvisible", "--name", " - Zephrane$"});
                window_ = found.status == 0 ? found.out.substr(0, found.out.find('\n')) : "";
                return !window_.empty();
            },
            60s))
            << "display " << display_->name() << ": " << display_->log() << "\n"
            << viewer_->stdout_text() << viewer_->stderr_text() << server_->stderr_text();
        session_id_ = viewer_->stdout_text().substr(std::string("Session ").size(), 13);
    }

    WindowGeometry geometry() const {
        auto shell = display_->run({"xdotool", "getwindowgeometry", "--shell", window_});
        std::map<std::string, int> values;
        std::istringstream lines(shell.out);
        for (std::string line; std::getline(lines, line);) {
            if (auto eq = line.find('='); eq != std::string::npos) {
                values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
            }
        }
        return {values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
    }

    // The colour of one pixel of the X screen, "#RRGGBB".
    std::string screen_pixel(int x, int y) const {
        auto shot = display_->run(
            {"import", "-window", "root", "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8",
             "txt:-"});
        const auto hash = shot.out.find('#', shot.out.find('\n'));
        return hash == std::string::npos ? shot.out + shot.err : shot.out.substr(hash, 7);
    }

    test::ProcessResult xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), "xdotool");
        return display_->run(args);
    }

    // A shell script the session runs as its application, readable by the session's user.
    fs::path script(const std::string& name, const std::string& body) {
        return test::write_shared_script(files_.path(), name, body);
    }

    std::string server_log() const { return server_->stderr_text(); }
    std::string viewer_output() const { return viewer_ ? viewer_->stdout_text() + viewer_->stderr_text() : ""; }

    test::TempDir runtime_;
    test::TempDir logs_;
    test::TempDir viewer_logs_;
    test::TempDir files_;
    uint16_t port_ = test::free_tcp_port();
    std::unique_ptr<test::ChildProcess> server_;
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<test::ChildProcess> viewer_;
    std::string window_;
    std::string session_id_;
};

// A red terminal shows red in the window on the X screen; text typed into the window with
// xdotool (on the display's US layout: keys, with Shift) reaches the terminal byte for byte;
// resizing the window resizes the session to the window's even size; closing the window
// detaches, and the session is still listed.
TEST_F(ViewerTest, ShowsTheSessionTypesIntoItResizesItAndDetaches) {
    const fs::path typed = files_.path() / "typed.txt";
    const fs::path started = files_.path() / "started";
    const auto shell = script("cat.sh", "touch '" + started.string() + "'\nexec cat > '" + typed.string() + "'\n");
    start_viewer({"--app", "foot -o colors.background=ff0000 sh " + shell.string()});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 30s)) << server_log();
    ASSERT_TRUE(server_->wait_for_stderr("Input injector ready", 30s)) << server_log();

    // The middle of the window (the terminal's empty red area).
    WindowGeometry at;
    ASSERT_TRUE(eventually([&] { return (at = geometry()).width > 0; }));
    ASSERT_EQ(at.width, 1280) << "display " << display_->name() << " window " << window_ << "\n"
                              << viewer_output() << server_log();
    ASSERT_EQ(at.height, 720);
    EXPECT_TRUE(eventually([&] { return near(screen_pixel(at.x + at.width / 2, at.y + at.height * 3 / 4), "#FF0000"); },
                           20s))
        << screen_pixel(at.x + at.width / 2, at.y + at.height * 3 / 4);
    EXPECT_TRUE(near(screen_pixel(at.x + at.width + 5, at.y + 5), "#000000"))
        << "outside the window: the bare screen, not red";

    ASSERT_EQ(xdotool({"windowfocus", "--sync", window_}).status, 0);
    // Without --window: xdotool then types through XTEST like a real keyboard, not with
    // synthetic events that applications may ignore.
    auto type_line = [&](const std::string& line) {
        ASSERT_EQ(xdotool({"type", "--delay", "20", line}).status, 0);
        ASSERT_EQ(xdotool({"key", "Return"}).status, 0);
    };
    const auto mark = test::type_until_focused(typed, type_line);
    ASSERT_TRUE(mark.has_value()) << "got [" << read_file(typed) << "]\n" << server_log() << viewer_output();
    const std::string text = "Hello, viewer: 1+2=3 (ok) ~/path_x";
    type_line(text);
    EXPECT_TRUE(eventually([&] { return read_file(typed).substr(*mark) == text + "\n"; }, 20s))
        << "got [" << read_file(typed).substr(*mark) << "]\n" << server_log() << viewer_output();

    ASSERT_EQ(xdotool({"windowsize", window_, "1001", "601"}).status, 0);
    EXPECT_TRUE(server_->wait_for_stderr("Client requested resize to 1000x600", 20s)) << server_log();
    EXPECT_TRUE(server_->wait_for_stderr("Compositor output resized to 1000x600", 20s)) << server_log();
    EXPECT_TRUE(eventually([&] { return xdotool({"getwindowname", window_}).out.contains(" 1000x600 - Zephrane"); }))
        << xdotool({"getwindowname", window_}).out;

    ASSERT_EQ(display_->run({ZEPHRANE_X11_CLOSE_WINDOW, window_}).status, 0);
    EXPECT_EQ(viewer_->wait_exit(30s), 0) << viewer_output();
    EXPECT_TRUE(viewer_->stdout_text().contains("Detached from session " + session_id_)) << viewer_output();
    auto list = test::run_process(client_argv({"list"}), client_options());
    EXPECT_TRUE(list.out.contains(session_id_)) << list.out << list.err;
}

// Without a display the window cannot open: the tool says so and fails, and the session,
// left by the dropped connection, is still there.
TEST_F(ViewerTest, NoDisplayFailsAndLeavesTheSessionRunning) {
    auto options = client_options();
    options.env = {std::string("ZEPHRANE_PASSWORD=") + USER_PASSWORD, "DISPLAY=", "WAYLAND_DISPLAY="};
    auto run = test::run_process(client_argv({"create", "--codec", "h264", "--app", ZEPHRANE_TEST_APP, "view"}),
                                 options, 120s);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(run.err.contains("zephrane-client: Error: failed to open the window: ")) << run.err;
    ASSERT_TRUE(run.out.starts_with("Session ")) << run.out;
    const std::string id = run.out.substr(std::string("Session ").size(), 13);
    EXPECT_TRUE(eventually([&] { return test::run_process(client_argv({"list"}), options).out.contains(id); }))
        << server_log();
}

// The fixture app sees a click in the window at the same place in the session, every
// button under its Linux code, the wheel as scroll units, and a key the window still holds
// when it loses the focus released.
TEST_F(ViewerTest, PointerAndFocusLossReachTheApp) {
    test::AppEvents events(files_.path() / "events.jsonl");
    start_viewer({"--app", std::string("env ") + test::TEST_APP_EVENTS_ENV + "=" + events.path().string() + " " +
                               ZEPHRANE_TEST_APP});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(events.wait_for({"keyboard_enter"}, 30s)) << server_log();
    ASSERT_TRUE(server_->wait_for_stderr("Input injector ready", 30s)) << server_log();
    ASSERT_EQ(xdotool({"windowfocus", "--sync", window_}).status, 0);
    events.mark();
    ASSERT_EQ(xdotool({"mousemove", "--window", window_, "--sync", "300", "200"}).status, 0);
    EXPECT_TRUE(events.wait_for({"\"type\":\"motion\"", "\"x\":300.000,\"y\":200.000"}));
    ASSERT_EQ(xdotool({"click", "1"}).status, 0);
    EXPECT_TRUE(events.wait_for({"\"type\":\"button\"", "\"button\":272", "\"pressed\""}))
        << server_log() << viewer_output();
    EXPECT_TRUE(events.wait_for({"\"type\":\"button\"", "\"button\":272", "\"released\""}));

    // xdotool's X buttons: 2 middle, 3 right, 8 back, 9 forward.
    const std::pair<const char*, const char*> buttons[] = {
        {"2", "\"button\":274"}, {"3", "\"button\":273"}, {"8", "\"button\":275"}, {"9", "\"button\":276"}};
    for (const auto& [x_button, code] : buttons) {
        events.mark();
        ASSERT_EQ(xdotool({"click", x_button}).status, 0);
        EXPECT_TRUE(events.wait_for({"\"type\":\"button\"", code, "\"released\""})) << x_button;
    }
    // X buttons 5 and 4: one wheel notch down, then up.
    events.mark();
    ASSERT_EQ(xdotool({"click", "5"}).status, 0);
    EXPECT_TRUE(events.wait_for({"\"type\":\"axis\"", "\"vertical\",\"value\":15.000"}));
    events.mark();
    ASSERT_EQ(xdotool({"click", "4"}).status, 0);
    EXPECT_TRUE(events.wait_for({"\"type\":\"axis\"", "\"vertical\",\"value\":-15.000"}));

    events.mark();
    ASSERT_EQ(xdotool({"keydown", "b"}).status, 0);
    EXPECT_TRUE(events.wait_for({"\"type\":\"key\"", "\"key\":48", "\"pressed\""}));
    // The focus goes to the screen's root window while b is still down.
    const auto root = display_->run({"xdotool", "search", "--maxdepth", "0", "--name", ""});
    ASSERT_EQ(root.status, 0) << root.err;
    ASSERT_EQ(xdotool({"windowfocus", root.out.substr(0, root.out.find('\n'))}).status, 0);
    EXPECT_TRUE(events.wait_for({"\"type\":\"key\"", "\"key\":48", "\"released\""}));
    xdotool({"keyup", "b"});
}

}  // namespace
}  // namespace zephrane
