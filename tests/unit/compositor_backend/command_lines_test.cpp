// The command lines, environment and files the launchers prepare, and what a real shell
// makes of the command lines.
#include "compositor/backend/cage.h"
#include "compositor/backend/config_dir.h"
#include "compositor/backend/detached.h"
#include "compositor/backend/labwc.h"
#include "compositor/backend/programs.h"
#include "compositor/backend/target_user.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::compositor {
namespace {

namespace fs = std::filesystem;
using test::run_process;
using test::SpawnOptions;
using test::ScopedEnv;
using test::TempDir;

// Runs `sh -c script` with WAYLAND_DISPLAY set, as a compositor would run its client.
test::ProcessResult run_as_compositor_client(const std::string& script) {
    // The one fixed display name lets the tests below compare the wrapper's report exactly with
    // "wayland-7".
    SpawnOptions options;
    options.env = {"WAYLAND_DISPLAY=wayland-7"};
    return run_process({"sh", "-c", script}, options);
}

TEST(SocketWrapper, ReportsTheSocketThenBecomesTheCommand) {
    // The wrapper prints the marker with the display name to stderr, then exec's the command so
    // the command replaces the shell. The zero status and the single stderr line show the marker
    // ran first, and the "pid=" output shows the wrapped command itself ran after it.
    EXPECT_EQ(socket_wrapper_cmd("foot"), "echo \"ZEPHRANE_SOCKET:$WAYLAND_DISPLAY\" >&2; exec foot");
    auto r = run_as_compositor_client(socket_wrapper_cmd("sh -c 'echo pid=$$ parent=$PPID'"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ZEPHRANE_SOCKET:wayland-7\n");
    EXPECT_EQ(r.out.substr(0, 4), "pid=");
}

TEST(CageCommandLine, QuotesEachArgumentBehindTheWrapper) {
    // With no arguments the command comes back unchanged. Otherwise each argument is wrapped in
    // single quotes and appended after a space, so {"-e", "top"} gives "foot '-e' 'top'".
    EXPECT_EQ(full_command("foot", {}), "foot");
    EXPECT_EQ(full_command("foot", {"-e", "top"}), "foot '-e' 'top'");
    // The result has five elements: "-d", "--", "sh", "-c" and the wrapped command. The command
    // text is passed through unquoted, so "<%s>" and the spaces in it keep their shell meaning.
    const auto args = cage::cage_arguments("printf <%s> a b");
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 4)), (std::vector<std::string>{"-d", "--", "sh", "-c"}));
    EXPECT_EQ(args[4], "echo \"ZEPHRANE_SOCKET:$WAYLAND_DISPLAY\" >&2; exec printf <%s> a b");

    // Every argument reaches the program as one argument, whatever quotes or spaces it holds;
    // the command itself keeps its shell meaning (here a program and its first argument).
    auto r = run_as_compositor_client(
        cage::cage_arguments(full_command("printf [%s]", {"two words", "it's", "'", "a'b'c", "", "$HOME;id", "-x"}))[4]);
    // printf's format "[%s]" has no newline, so the seven arguments come out joined, one bracket
    // pair each. The empty argument gives "[]", and "$HOME;id" is neither expanded nor run.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[two words][it's]['][a'b'c][][$HOME;id][-x]");
    EXPECT_EQ(r.err, "ZEPHRANE_SOCKET:wayland-7\n");
}

TEST(StartupCommand, QuotesApostrophesForTheStartupShell) {
    // The wrapper text is put inside sh -c '...', and each apostrophe in it becomes '\'' (close
    // the quote, an escaped apostrophe, reopen the quote). So "it's" ends up as exec it'\''s.
    EXPECT_EQ(startup_command("it's"),
              "sh -c 'echo \"ZEPHRANE_SOCKET:$WAYLAND_DISPLAY\" >&2; exec it'\\''s'");
    // labwc gets its config directory after -C and the startup command from startup_command after
    // -S.
    const auto args = labwc::labwc_arguments("/tmp/cfg", "foot");
    EXPECT_EQ(args, (std::vector<std::string>{"-C", "/tmp/cfg", "-S", startup_command("foot")}));

    // labwc runs the startup command with sh -c: the inner quoting must survive intact.
    auto r = run_as_compositor_client(startup_command("printf '<%s>' 'it'\\''s here' x"));
    // The command already carries its own '\'' quoting and is parsed by two shells in turn. printf
    // still receives exactly two arguments, "it's here" and "x".
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<it's here><x>");
    EXPECT_EQ(r.err, "ZEPHRANE_SOCKET:wayland-7\n");
    // The background echo and the exec'd echo race, so only the presence of both words is checked,
    // not their order.
    auto plasma = run_as_compositor_client(startup_command("sh -c 'echo plasmashell & exec echo konsole'"));
    EXPECT_NE(plasma.out.find("konsole"), std::string::npos) << plasma.err;
    EXPECT_NE(plasma.out.find("plasmashell"), std::string::npos);
}

TEST(LabwcConfig, RcXmlFollowsTheTemplate) {
    // Width and height are put into the mode element. In this expected text the refresh is fixed
    // at 60 and the output is named HEADLESS-1.
    EXPECT_EQ(labwc::rc_xml(1920, 1080),
              "<?xml version=\"1.0\"?>\n"
              "<labwc_config>\n"
              "  <core>\n"
              "    <decoration>client</decoration>\n"
              "  </core>\n"
              "  <output>\n"
              "    <name>HEADLESS-1</name>\n"
              "    <mode><width>1920</width><height>1080</height><refresh>60</refresh></mode>\n"
              "  </output>\n"
              "  <keyboard>\n"
              "    <keybind key=\"A-F4\"><action name=\"Close\"/></keybind>\n"
              "    <keybind key=\"A-Tab\"><action name=\"NextWindow\"/></keybind>\n"
              "    <keybind key=\"W-d\"><action name=\"ShowDesktop\"/></keybind>\n"
              "    <keybind key=\"W-Return\"><action name=\"Execute\" command=\"konsole\"/></keybind>\n"
              "  </keyboard>\n"
              "</labwc_config>\n");
}

TEST(ConfigDir, NameFromProgramPidAndRandomBytes) {
    // The name is "zephrane-", the program, "-", the pid, "-", and then each byte as two lowercase
    // hex digits. For example 0x00 gives "00" and 0x0a gives "0a", so eight bytes give sixteen
    // digits.
    EXPECT_EQ(config_dir_name("labwc", 4242, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x0a, 0xff}),
              "zephrane-labwc-4242-deadbeef00010aff");
    // Without a random source the bytes stay zero.
    const auto zeros = random_id_bytes("/nonexistent/urandom");
    EXPECT_EQ(config_dir_name("labwc", 7, zeros), "zephrane-labwc-7-0000000000000000");
    // Two reads from the default source are expected to differ; equal results could only happen by
    // chance.
    EXPECT_NE(random_id_bytes(), random_id_bytes());
}

// A PATH with `which` and the named programs (empty scripts) only.
class FakePath {
public:
    // which is linked in so that program detection still works while PATH holds only this
    // directory. Each named program is a script holding only a shebang line, and owner_all makes
    // it executable so which reports it.
    explicit FakePath(const std::vector<std::string>& programs) {
        fs::create_symlink("/usr/bin/which", dir_.path() / "which");
        for (const auto& p : programs) {
            std::ofstream(dir_.path() / p) << "#!/bin/sh\n";
            fs::permissions(dir_.path() / p, fs::perms::owner_all);
        }
    }
    std::string path() const { return dir_.path().string(); }

private:
    TempDir dir_;
};

TEST(DetectDesktopShell, PicksTerminalAndPlasma) {
    struct Case {
        std::vector<std::string> programs;
        std::string shell;
    };
    // The table gives the order of preference: konsole before foot, foot before alacritty, and
    // alacritty before xfce4-terminal, with xterm when none is found. plasmashell counts only
    // together with dbus-run-session. It then runs in the background under dbus-run-session, in
    // front of the chosen terminal.
    const Case cases[] = {
        {{}, "xterm"},
        {{"xterm"}, "xterm"},
        {{"foot"}, "foot"},
        {{"xfce4-terminal", "alacritty", "foot"}, "foot"},
        {{"xfce4-terminal", "alacritty"}, "alacritty"},
        {{"konsole", "foot"}, "konsole"},
        {{"plasmashell", "foot"}, "foot"},
        {{"dbus-run-session", "foot"}, "foot"},
        {{"plasmashell", "dbus-run-session", "konsole"}, "dbus-run-session sh -c 'plasmashell & exec konsole'"},
        {{"plasmashell", "dbus-run-session"}, "dbus-run-session sh -c 'plasmashell & exec xterm'"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh directory holding only its own programs, and SCOPED_TRACE labels
        // any failure with the expected shell.
        FakePath fake(c.programs);
        ScopedEnv path("PATH", fake.path().c_str());
        SCOPED_TRACE(c.shell);
        EXPECT_EQ(detect_desktop_shell(), c.shell);
    }
    // Without `which` itself every program counts as absent.
    ScopedEnv path("PATH", "/nonexistent");
    // has_program goes through which, so with which itself missing even sh is reported absent.
    EXPECT_FALSE(has_program("sh"));
    EXPECT_EQ(detect_desktop_shell(), "xterm");
}

TEST(DetachedCompositorCommand, HeadlessEnvironmentAndLog) {
    TempDir dir;
    const std::string log = (dir.path() / "c.log").string();
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    ScopedEnv display("DISPLAY", ":0");
    ScopedEnv qt("QT_QPA_PLATFORM", "xcb");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4321");
    // Width and height become WLR_HEADLESS_OUTPUT_MODE, here "1920x1080", next to a single
    // headless output.
    auto prepared = detached_compositor_command("cage", 1920, 1080, log, nullptr);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    const ChildSpec& c = prepared->child;
    EXPECT_EQ(c.program, "cage");
    EXPECT_EQ(c.env_value("WLR_BACKENDS"), "headless");
    EXPECT_EQ(c.env_value("WLR_HEADLESS_OUTPUTS"), "1");
    EXPECT_EQ(c.env_value("WLR_HEADLESS_OUTPUT_MODE"), "1920x1080");
    EXPECT_EQ(c.env_value("XDG_SESSION_TYPE"), "wayland");
    // GDK_BACKEND and QT_WAYLAND_RECONNECT were never set by this test, so their absence only
    // shows they are not added.
    for (const char* gone : {"WAYLAND_DISPLAY", "DISPLAY", "GDK_BACKEND", "QT_WAYLAND_RECONNECT", "QT_QPA_PLATFORM"}) {
        EXPECT_FALSE(c.env_value(gone).has_value()) << gone;
    }
    EXPECT_EQ(c.env_value("XDG_RUNTIME_DIR"), "/run/user/4321");  // inherited, untouched
    EXPECT_TRUE(c.new_session);
    EXPECT_FALSE(c.credentials.has_value());
    // stdout and stderr are two distinct descriptors, and the log file exists once the command has
    // been prepared.
    EXPECT_TRUE(c.stdout_fd.valid());
    EXPECT_TRUE(c.stderr_fd.valid());
    EXPECT_NE(c.stdout_fd.get(), c.stderr_fd.get());
    EXPECT_EQ(prepared->runtime_dir, "/run/user/4321");
    EXPECT_TRUE(fs::exists(log));

    // With XDG_RUNTIME_DIR unset, the runtime directory falls back to /run/user/<uid>, but that
    // value is not put into the child's environment.
    ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
    auto fallback = detached_compositor_command("cage", 1, 1, log, nullptr);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->runtime_dir, "/run/user/" + std::to_string(::getuid()));
    EXPECT_FALSE(fallback->child.env_value("XDG_RUNTIME_DIR").has_value());

    // A log that cannot be opened is reported as "open log <path>: " followed by the system error
    // text.
    auto missing = detached_compositor_command("cage", 1, 1, "/nonexistent/dir/c.log", nullptr);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "open log /nonexistent/dir/c.log: No such file or directory");
}

// Root is refused by its uid, with the long text below, and an unknown name gets its own text. The
// "nobody" case depends on the host having that user, with a nonzero uid and a home.
TEST(TargetUser, RefusesRootAndUnknownUsers) {
    auto root = resolve_target_user("root");
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error(),
              "refusing to run an isolated session as uid 0 (user 'root' resolved to root) - this would defeat "
              "session isolation entirely");
    auto unknown = resolve_target_user("zephrane-no-such-user");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "cannot isolate session: no such system user 'zephrane-no-such-user'");
    auto nobody = resolve_target_user("nobody");
    ASSERT_TRUE(nobody.has_value()) << nobody.error();
    EXPECT_EQ(nobody->name, "nobody");
    EXPECT_NE(nobody->uid, 0u);
    EXPECT_FALSE(nobody->home.empty());
}

}  // namespace
}  // namespace zephrane::compositor
