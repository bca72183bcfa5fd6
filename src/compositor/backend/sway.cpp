/*
 * Builds sway configurations and session scripts for the two session kinds and starts sway on
 * them. launch_app and launch_desktop each hand the private launch a config builder and a list of
 * named scripts. launch writes the scripts first, then the config built from the directory path,
 * and returns "-c <dir>/config" as sway's arguments. Each config ends with an exec line that runs
 * session.sh through sh. In an application session that script ends with "swaymsg exit", so sway
 * quits once the application's startup line has returned.
 */
#include "compositor/backend/sway.h"

#include "compositor/backend/config_dir.h"
#include "compositor/backend/launch_common.h"

#include <functional>
#include <utility>

namespace zephrane::compositor::sway {
namespace {

// Both launchers write their session text under this name, and session_exec_line names the same
// file, so the config and the file written always agree.
constexpr const char* SESSION_SCRIPT = "session.sh";

std::string output_line(uint32_t width, uint32_t height) {
    // For example, 1280 and 720 give "output HEADLESS-1 mode 1280x720 position 0 0".
    return "output HEADLESS-1 mode " + std::to_string(width) + "x" + std::to_string(height) + " position 0 0\n";
}

std::string session_exec_line(const std::string& config_dir) {
    // For a directory D this gives "exec sh D/session.sh", so sway only passes a path to sh and
    // never parses the script's text.
    return "exec sh " + config_dir + "/" + SESSION_SCRIPT + "\n";
}

// Writes the configuration and its scripts into a fresh directory and starts sway on it.
// Scripts keep shell text out of sway's own command parser.
std::expected<LaunchResult, std::string> launch(uint32_t width, uint32_t height, const std::string& what,
                                                const std::string& log_path,
                                                const std::optional<std::string>& isolation_user,
                                                const std::vector<std::string>& extra_env,
                                                const std::function<std::string(const std::string&)>& config,
                                                const std::vector<std::pair<std::string, std::string>>& scripts) {
    // The lambda gets the directory chosen for this launch. The first write that fails returns its
    // error at once, and the files after it are not written.
    return launch_with_config_dir(
        "sway", what, width, height, log_path, isolation_user, extra_env,
        [&](const std::string& dir) -> std::expected<std::vector<std::string>, std::string> {
            for (const auto& [name, content] : scripts) {
                if (auto written = write_config_file(dir, name, content); !written) {
                    return std::unexpected(written.error());
                }
            }
            // The config is built only now because its exec, bar and binding lines embed paths
            // inside this directory.
            if (auto written = write_config_file(dir, "config", config(dir)); !written) {
                return std::unexpected(written.error());
            }
            // The argument list sway is started with, pointing it at the config just written.
            return std::vector<std::string>{"-c", dir + "/config"};
        });
}

}  // namespace

// The application window has no border and floating dialogs get a 2-pixel one. Activation requests
// move focus, so a dialog that asks for focus gets it. The exec line comes last.
std::string app_config(uint32_t width, uint32_t height, const std::string& config_dir) {
    return "# One application session: its window fills the output, dialogs float above it.\n" +
           output_line(width, height) +
           "default_border none\n"
           "default_floating_border pixel 2\n"
           "focus_on_window_activation focus\n" +
           session_exec_line(config_dir);
}

// The bar's status line comes from status.sh, Mod4+Return runs desktop-shell.sh, Mod1+F4 closes
// the focused window and Mod1+Tab moves focus to the next window.
std::string desktop_config(uint32_t width, uint32_t height, const std::string& config_dir) {
    return "# A desktop session: a bar, windows tiled with titles, the desktop shell at start.\n" +
           output_line(width, height) +
           "default_border normal 2\n"
           "bar {\n"
           "    position top\n"
           "    status_command sh " +
           config_dir +
           "/status.sh\n"
           "}\n"
           "bindsym Mod1+F4 kill\n"
           "bindsym Mod1+Tab focus next\n"
           "bindsym Mod4+Return exec sh " +
           config_dir + "/desktop-shell.sh\n" + session_exec_line(config_dir);
}

std::expected<LaunchResult, std::string> launch_app(uint32_t width, uint32_t height, const std::string& command,
                                                    const std::vector<std::string>& args,
                                                    const std::string& log_path,
                                                    const std::optional<std::string>& isolation_user,
                                                    const std::vector<std::string>& extra_env) {
    // The joined text serves both as the session script's startup line and as the description
    // passed to launch.
    const std::string full = full_command(command, args);
    // Like cage, the compositor lives as long as its application.
    const std::string session = startup_command(full) + "\nswaymsg exit >/dev/null 2>&1\n";
    // The application session writes only session.sh.
    return launch(
        width, height, full, log_path, isolation_user, extra_env,
        [&](const std::string& dir) { return app_config(width, height, dir); }, {{SESSION_SCRIPT, session}});
}

std::expected<LaunchResult, std::string> launch_desktop(uint32_t width, uint32_t height,
                                                        const std::string& shell_command,
                                                        const std::string& log_path,
                                                        const std::optional<std::string>& isolation_user,
                                                        const std::vector<std::string>& extra_env) {
    // session.sh runs the shell once at start. desktop-shell.sh holds the same command for the
    // Mod4+Return binding. status.sh prints the time every 20 seconds for as long as date
    // succeeds.
    return launch(
        width, height, shell_command, log_path, isolation_user, extra_env,
        [&](const std::string& dir) { return desktop_config(width, height, dir); },
        {{SESSION_SCRIPT, startup_command(shell_command) + "\n"},
         {"desktop-shell.sh", shell_command + "\n"},
         {"status.sh", "while date +'%a %Y-%m-%d %H:%M'; do sleep 20; done\n"}});
}

}  // namespace zephrane::compositor::sway
