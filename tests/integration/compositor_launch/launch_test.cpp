// Launching real compositors: the packaged cage, sway for applications and desktops, and a
// sway-backed labwc stand-in (labwc is not packaged here), as an unprivileged throwaway user
// through the launcher's isolation path (compositors refuse to run as root), and the launch
// failures a server meets.
#include "compositor/backend/cage.h"
#include "compositor/backend/labwc.h"
#include "compositor/backend/sway.h"
#include "compositor/backend/target_user.h"
#include "support/files.h"
#include "support/polling.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/throwaway_user.h"
#include "support/user_suite.h"
#include "test_app_pattern.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace zephrane::compositor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::Rgb;
using test::ScopedEnv;

bool wait_for_text(const fs::path& file, const std::string& needle) {
    return test::eventually([&] { return read_file(file).contains(needle); }, 20s);
}

// A directory under /tmp that the throwaway user may write to (for the app's event file)
// or read (for a labwc configuration directory).
class SharedDir {
public:
    SharedDir(uid_t owner, gid_t group) {
        char name[] = "/tmp/zlaunch-XXXXXX";
        path_ = ::mkdtemp(name);
        if (::chown(name, owner, group) != 0 || ::chmod(name, 0755) != 0) {
            ADD_FAILURE() << "cannot prepare " << path_;
        }
    }
    ~SharedDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Ends the compositor's whole session the way the registry does, and waits until it is
// gone (the launcher reaps it, so signal 0 then fails).
void stop_compositor(uint32_t pid) {
    ::kill(-static_cast<pid_t>(pid), SIGTERM);
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::kill(static_cast<pid_t>(pid), 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    if (::kill(static_cast<pid_t>(pid), 0) == 0) {
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
    }
}

std::optional<uid_t> process_uid(uint32_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Uid:")) {
            return static_cast<uid_t>(std::stoul(line.substr(4)));
        }
    }
    return std::nullopt;
}

bool is_unix_socket(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string rgb;  // 3 bytes per pixel
    Rgb at(uint32_t x, uint32_t y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {static_cast<uint8_t>(rgb[i]), static_cast<uint8_t>(rgb[i + 1]), static_cast<uint8_t>(rgb[i + 2])};
    }
};

// Parses grim's binary PPM output.
std::optional<Picture> parse_ppm(const std::string& data) {
    std::istringstream in(data);
    std::string magic;
    uint32_t maxval = 0;
    Picture p;
    if (!(in >> magic >> p.width >> p.height >> maxval) || magic != "P6" || maxval != 255) {
        return std::nullopt;
    }
    in.get();
    const auto offset = static_cast<std::size_t>(in.tellg());
    if (data.size() < offset + static_cast<std::size_t>(p.width) * p.height * 3) {
        return std::nullopt;
    }
    p.rgb = data.substr(offset);
    return p;
}

class CompositorLaunch : public test::ThrowawayUserSuite {
protected:
    static void SetUpTestSuite() {
        create_suite_user(test::unique_user_name("zlaunch_it"));
        fs::remove_all(runtime_dir());
    }
    static std::string runtime_dir() { return "/run/user/" + std::to_string(user_->uid()); }

    // A screenshot taken by grim as the session's user, retried until the app's picture
    // with the given colour fills the output (the compositor may not have drawn it yet).
    static bool output_shows_pattern(const LaunchResult& launched, uint32_t color, std::string& why) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto shot = test::run_process({"setpriv", "--reuid=" + std::to_string(user_->uid()),
                                           "--regid=" + std::to_string(user_->gid()), "--clear-groups", "env",
                                           "XDG_RUNTIME_DIR=" + launched.runtime_dir,
                                           "WAYLAND_DISPLAY=" + launched.socket_name, "grim", "-t", "ppm", "-"});
            auto picture = shot.status == 0 ? parse_ppm(shot.out) : std::nullopt;
            if (!picture) {
                why = "grim failed: " + shot.err;
            } else {
                why.clear();
                const uint32_t w = picture->width;
                const uint32_t h = picture->height;
                for (uint32_t y : {h / 4, 3 * h / 4}) {
                    for (uint32_t x : {w / 4, 3 * w / 4}) {
                        const Rgb seen = picture->at(x, y);
                        if (seen != test::test_app_pattern_rgb(x, y, w, h, color)) {
                            why += "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") is " +
                                   std::to_string(seen.r) + "," + std::to_string(seen.g) + "," +
                                   std::to_string(seen.b) + "; ";
                        }
                    }
                }
                if (why.empty()) {
                    return true;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    test::TempDir logs_;
};

// The session of another user gets a clean environment: the app is told where to write its
// events on its command line, as nothing of the server's own environment reaches it.
std::vector<std::string> events_then_app(const fs::path& events) {
    return {std::string(test::TEST_APP_EVENTS_ENV) + "=" + events.string(), ZEPHRANE_TEST_APP};
}

TEST_F(CompositorLaunch, RealCageRunsTheAppAsTheIsolatedUser) {
    SharedDir shared(user_->uid(), user_->gid());
    const fs::path events = shared.path() / "events.jsonl";
    const std::string log = (logs_.path() / "cage.log").string();
    ScopedEnv secret("ZPH_HARD_SERVER_SECRET", "hunter2");
    ScopedEnv locale("LC_TIME", "C.UTF-8");

    auto launched = cage::launch_detached(1280, 720, "env", events_then_app(events), log, user_->name());
    ASSERT_TRUE(launched.has_value()) << launched.error() << "\n" << read_file(log);

    EXPECT_EQ(launched->runtime_dir, runtime_dir());
    EXPECT_TRUE(std::regex_match(launched->socket_name, std::regex("wayland-[0-9]+"))) << launched->socket_name;
    EXPECT_NE(read_file(log).find("ZEPHRANE_SOCKET:" + launched->socket_name + "\n"), std::string::npos);
    EXPECT_TRUE(is_unix_socket(fs::path(launched->runtime_dir) / launched->socket_name));
    // The runtime directory was created for the user, private to them.
    struct stat st {};
    ASSERT_EQ(::stat(launched->runtime_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user_->uid());
    EXPECT_EQ(st.st_gid, user_->gid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The pid is cage's own, running as the user in a session of its own.
    EXPECT_EQ(read_file("/proc/" + std::to_string(launched->pid) + "/comm"), "cage\n");
    EXPECT_EQ(process_uid(launched->pid), user_->uid());
    EXPECT_EQ(::getsid(static_cast<pid_t>(launched->pid)), static_cast<pid_t>(launched->pid));

    // The app connected through the compositor and paints the whole output.
    EXPECT_TRUE(wait_for_text(events, "{\"type\":\"frame\",\"width\":1280,\"height\":720,\"color\":0}"))
        << read_file(events);
    std::string why;
    EXPECT_TRUE(output_shows_pattern(*launched, 0, why)) << why;

    // SIGUSR1 makes the app repaint with the next colour.
    const std::string text = read_file(events);
    const auto ready = text.find("{\"type\":\"ready\",\"pid\":");
    ASSERT_NE(ready, std::string::npos);
    const pid_t app_pid = std::stoi(text.substr(ready + 22));
    ASSERT_EQ(::kill(app_pid, SIGUSR1), 0);
    EXPECT_TRUE(wait_for_text(events, "\"color\":1}")) << read_file(events);
    EXPECT_TRUE(output_shows_pattern(*launched, 1, why)) << why;

    // Neither the compositor nor the app sees the server's own variables; the allowed ones
    // and the user's own settings are there.
    for (const uint32_t pid : {launched->pid, static_cast<uint32_t>(app_pid)}) {
        std::string environ_block = read_file("/proc/" + std::to_string(pid) + "/environ");
        std::replace(environ_block.begin(), environ_block.end(), '\0', '\n');
        const std::string environ_lines = "\n" + environ_block;
        EXPECT_FALSE(environ_lines.contains("ZPH_HARD_SERVER_SECRET")) << environ_lines;
        for (const std::string& entry : {"PATH=" + std::string(std::getenv("PATH")), std::string("LC_TIME=C.UTF-8"),
                                        "HOME=/home/" + user_->name(), "USER=" + user_->name(),
                                        "XDG_RUNTIME_DIR=" + runtime_dir(), std::string("WLR_BACKENDS=headless")}) {
            EXPECT_TRUE(environ_lines.contains("\n" + entry + "\n")) << entry << " missing in\n" << environ_lines;
        }
    }

    stop_compositor(launched->pid);
    EXPECT_NE(::kill(static_cast<pid_t>(launched->pid), 0), 0) << "compositor still running (or a zombie)";
}

TEST_F(CompositorLaunch, DesktopWritesRcXmlAndQuotesTheShellCommand) {
    SharedDir shared(user_->uid(), user_->gid());
    SharedDir tmp(0, 0);
    const fs::path events = shared.path() / "events.jsonl";
    ScopedEnv path_env("PATH", std::string(ZEPHRANE_STANDIN_BIN_DIR) + ":" + std::getenv("PATH"));
    ScopedEnv tmp_env("TMPDIR", tmp.path().string());
    const std::string log = (logs_.path() / "labwc.log").string();
    // The apostrophes must survive the quoting of labwc's startup command.
    const std::string shell = std::string("sh -c 'echo \"it'\\''s quoted\" >&2; exec env ") +
                              test::TEST_APP_EVENTS_ENV + "=" + events.string() + " " + ZEPHRANE_TEST_APP + "'";

    auto launched = labwc::launch_detached(1024, 768, shell, log, user_->name());
    ASSERT_TRUE(launched.has_value()) << launched.error() << "\n" << read_file(log);
    EXPECT_TRUE(is_unix_socket(fs::path(launched->runtime_dir) / launched->socket_name));
    EXPECT_EQ(::getsid(static_cast<pid_t>(launched->pid)), static_cast<pid_t>(launched->pid));
    EXPECT_NE(read_file(log).find("it's quoted\n"), std::string::npos) << read_file(log);
    // The output has the requested size (the stand-in takes it from the environment).
    EXPECT_TRUE(wait_for_text(events, "{\"type\":\"frame\",\"width\":1024,\"height\":768,\"color\":0}"))
        << read_file(events);

    std::vector<fs::path> entries(fs::directory_iterator(tmp.path()), fs::directory_iterator());
    ASSERT_EQ(entries.size(), 1u);
    const fs::path config = entries[0];
    EXPECT_TRUE(std::regex_match(config.filename().string(),
                                 std::regex("zephrane-labwc-" + std::to_string(::getpid()) + "-[0-9a-f]{16}")))
        << config;
    EXPECT_EQ(read_file(config / "rc.xml"), labwc::rc_xml(1024, 768));
    EXPECT_EQ(fs::status(config).permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(config / "rc.xml").permissions(), static_cast<fs::perms>(0644));
    EXPECT_NE(read_file(log).find("labwc stand-in: config " + config.string()), std::string::npos);

    stop_compositor(launched->pid);
}

// The pid the fixture app reported in its events file.
std::optional<pid_t> app_pid_from(const fs::path& events) {
    const std::string text = read_file(events);
    const auto ready = text.find("{\"type\":\"ready\",\"pid\":");
    if (ready == std::string::npos) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stoi(text.substr(ready + 22)));
}

bool wait_process_gone(uint32_t pid) {
    return test::eventually([&] { return !test::process_running(static_cast<pid_t>(pid)); }, 20s);
}

// sway as a one-application compositor: its own configuration in a fresh private directory,
// the app filling the output at the requested size, and sway ending with the app.
TEST_F(CompositorLaunch, SwayShowsOneAppAndEndsWithIt) {
    SharedDir shared(user_->uid(), user_->gid());
    SharedDir tmp(0, 0);
    const fs::path events = shared.path() / "events.jsonl";
    ScopedEnv tmp_env("TMPDIR", tmp.path().string());
    const std::string log = (logs_.path() / "sway-app.log").string();

    auto launched = sway::launch_app(1024, 768, "env", events_then_app(events), log, user_->name());
    ASSERT_TRUE(launched.has_value()) << launched.error() << "\n" << read_file(log);
    EXPECT_EQ(launched->runtime_dir, runtime_dir());
    EXPECT_TRUE(is_unix_socket(fs::path(launched->runtime_dir) / launched->socket_name));
    EXPECT_EQ(read_file("/proc/" + std::to_string(launched->pid) + "/comm"), "sway\n");
    EXPECT_EQ(process_uid(launched->pid), user_->uid());
    EXPECT_EQ(::getsid(static_cast<pid_t>(launched->pid)), static_cast<pid_t>(launched->pid));

    std::vector<fs::path> entries(fs::directory_iterator(tmp.path()), fs::directory_iterator());
    ASSERT_EQ(entries.size(), 1u);
    const fs::path config = entries[0];
    EXPECT_TRUE(std::regex_match(config.filename().string(),
                                 std::regex("zephrane-sway-" + std::to_string(::getpid()) + "-[0-9a-f]{16}")))
        << config;
    EXPECT_EQ(read_file(config / "config"), sway::app_config(1024, 768, config.string()));
    EXPECT_EQ(fs::status(config).permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(config / "session.sh").permissions(), static_cast<fs::perms>(0644));

    // No bar, border or title: the app's window is the whole output.
    EXPECT_TRUE(wait_for_text(events, "{\"type\":\"frame\",\"width\":1024,\"height\":768,\"color\":0}"))
        << read_file(events) << read_file(log);
    std::string why;
    EXPECT_TRUE(output_shows_pattern(*launched, 0, why)) << why;

    auto app = app_pid_from(events);
    ASSERT_TRUE(app.has_value()) << read_file(events);
    ASSERT_EQ(::kill(*app, SIGTERM), 0);
    EXPECT_TRUE(wait_process_gone(launched->pid)) << "sway outlived its application\n" << read_file(log);
    stop_compositor(launched->pid);
}

// sway as a desktop: a bar above the shell's window, and the shell command run as given.
TEST_F(CompositorLaunch, SwayDesktopRunsTheShellBesideABar) {
    SharedDir shared(user_->uid(), user_->gid());
    const fs::path events = shared.path() / "events.jsonl";
    const std::string log = (logs_.path() / "sway-desktop.log").string();
    const std::string shell = std::string("sh -c 'echo \"it'\\''s the desktop\" >&2; exec env ") +
                              test::TEST_APP_EVENTS_ENV + "=" + events.string() + " " + ZEPHRANE_TEST_APP + "'";

    auto launched = sway::launch_desktop(1280, 720, shell, log, user_->name());
    ASSERT_TRUE(launched.has_value()) << launched.error() << "\n" << read_file(log);
    EXPECT_TRUE(wait_for_text(fs::path(log), "it's the desktop\n")) << read_file(log);
    // The app's window is narrower than the output by its borders and lower by the bar.
    ASSERT_TRUE(wait_for_text(events, "\"type\":\"frame\"")) << read_file(events);
    std::smatch size;
    const std::string text = read_file(events);
    ASSERT_TRUE(std::regex_search(text, size, std::regex("\"width\":([0-9]+),\"height\":([0-9]+)")));
    EXPECT_LT(std::stoi(size[1]), 1280);
    EXPECT_LT(std::stoi(size[2]), 700);
    EXPECT_TRUE(is_unix_socket(fs::path(launched->runtime_dir) / launched->socket_name));
    stop_compositor(launched->pid);
}

TEST_F(CompositorLaunch, RefusedUsersLeaveNothingOnDisk) {
    SharedDir tmp(0, 0);
    ScopedEnv tmp_env("TMPDIR", tmp.path().string());
    const std::string log = (logs_.path() / "refused.log").string();
    const std::string root_text =
        "refusing to run an isolated session as uid 0 (user 'root' resolved to root) - this would defeat session "
        "isolation entirely";
    const std::string unknown_text = "cannot isolate session: no such system user 'zlaunch_nobody'";

    auto cage_root = cage::launch_detached(800, 600, "foot", {}, log, "root");
    ASSERT_FALSE(cage_root.has_value());
    EXPECT_EQ(cage_root.error(), root_text);
    auto labwc_root = labwc::launch_detached(800, 600, "foot", log, "root");
    ASSERT_FALSE(labwc_root.has_value());
    EXPECT_EQ(labwc_root.error(), root_text);
    auto cage_unknown = cage::launch_detached(800, 600, "foot", {}, log, "zlaunch_nobody");
    ASSERT_FALSE(cage_unknown.has_value());
    EXPECT_EQ(cage_unknown.error(), unknown_text);
    auto labwc_unknown = labwc::launch_detached(800, 600, "foot", log, "zlaunch_nobody");
    ASSERT_FALSE(labwc_unknown.has_value());
    EXPECT_EQ(labwc_unknown.error(), unknown_text);

    EXPECT_FALSE(fs::exists(log));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(CompositorLaunch, StartFailuresAreReported) {
    const std::string log = (logs_.path() / "fail.log").string();
    {
        SharedDir empty(0, 0);
        ScopedEnv path_env("PATH", empty.path().string());
        ScopedEnv tmp_env("TMPDIR", empty.path().string());
        auto cage_missing = cage::launch_detached(800, 600, "foot", {}, log, std::nullopt);
        ASSERT_FALSE(cage_missing.has_value());
        EXPECT_EQ(cage_missing.error(), "spawn cage: No such file or directory");
        auto labwc_missing = labwc::launch_detached(800, 600, "foot", log, user_->name());
        ASSERT_FALSE(labwc_missing.has_value());
        EXPECT_EQ(labwc_missing.error(), "spawn labwc: No such file or directory");
        auto sway_missing = sway::launch_app(800, 600, "foot", {}, log, user_->name());
        ASSERT_FALSE(sway_missing.has_value());
        EXPECT_EQ(sway_missing.error(), "spawn sway: No such file or directory");
    }
    {
        // The real cage refuses to run as root and exits before its client reports a socket.
        ScopedEnv runtime_env("XDG_RUNTIME_DIR", logs_.path().string());
        auto as_root = cage::launch_detached(800, 600, "foot", {}, log, std::nullopt);
        ASSERT_FALSE(as_root.has_value());
        EXPECT_EQ(as_root.error(), "compositor exited early with exit status: 1 (see log " + log + ")");
        EXPECT_NE(read_file(log).find("Unable to drop root"), std::string::npos) << read_file(log);
    }
    {
        ScopedEnv tmp_env("TMPDIR", "/nonexistent-zlaunch");
        auto no_tmp = labwc::launch_detached(800, 600, "foot", log, std::nullopt);
        ASSERT_FALSE(no_tmp.has_value());
        EXPECT_EQ(no_tmp.error(), "mkdir labwc config: No such file or directory");
        auto sway_no_tmp = sway::launch_desktop(800, 600, "foot", log, std::nullopt);
        ASSERT_FALSE(sway_no_tmp.has_value());
        EXPECT_EQ(sway_no_tmp.error(), "mkdir sway config: No such file or directory");
    }
}

TEST_F(CompositorLaunch, RuntimeDirectoryIsCreatedOnceAndThenLeftAlone) {
    auto user = resolve_target_user(user_->name());
    ASSERT_TRUE(user.has_value()) << user.error();
    EXPECT_EQ(user->uid, user_->uid());
    EXPECT_EQ(user->home, "/home/" + user_->name());
    const std::string dir = runtime_dir();
    fs::remove_all(dir);

    auto created = ensure_runtime_dir(*user);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(*created, dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user_->uid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // An existing directory keeps its owner and mode, even when they differ.
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0751), 0);
    auto again = ensure_runtime_dir(*user);
    ASSERT_TRUE(again.has_value()) << again.error();
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zephrane::compositor
