/*
 * Launches labwc headless through the shared configuration-directory launch. The lambda writes
 * rc.xml into the new directory and returns the arguments that point labwc at that directory and
 * at the socket-reporting startup command. The configuration fixes the HEADLESS-1 output at the
 * requested size with a refresh of 60.
 */
#include "compositor/backend/labwc.h"

#include "compositor/backend/config_dir.h"
#include "compositor/backend/launch_common.h"

namespace zephrane::compositor::labwc {

std::string rc_xml(uint32_t width, uint32_t height) {
    // The sizes are inserted as decimal text: 1920 and 1080 give
    // <width>1920</width><height>1080</height>.
    return "<?xml version=\"1.0\"?>\n"
           "<labwc_config>\n"
           "  <core>\n"
           "    <decoration>client</decoration>\n"
           "  </core>\n"
           "  <output>\n"
           "    <name>HEADLESS-1</name>\n"
           "    <mode><width>" +
           std::to_string(width) + "</width><height>" + std::to_string(height) +
           "</height><refresh>60</refresh></mode>\n"
           "  </output>\n"
           "  <keyboard>\n"
           "    <keybind key=\"A-F4\"><action name=\"Close\"/></keybind>\n"
           "    <keybind key=\"A-Tab\"><action name=\"NextWindow\"/></keybind>\n"
           "    <keybind key=\"W-d\"><action name=\"ShowDesktop\"/></keybind>\n"
           "    <keybind key=\"W-Return\"><action name=\"Execute\" command=\"konsole\"/></keybind>\n"
           "  </keyboard>\n"
           "</labwc_config>\n";
}

std::vector<std::string> labwc_arguments(const std::string& config_dir, const std::string& shell_command) {
    // startup_command wraps the shell command so that its socket line reaches the log read by
    // start_and_find_socket.
    return {"-C", config_dir, "-S", startup_command(shell_command)};
}

std::expected<LaunchResult, std::string> launch_detached(uint32_t width, uint32_t height,
                                                         const std::string& shell_command,
                                                         const std::string& log_path,
                                                         const std::optional<std::string>& isolation_user,
                                                         const std::vector<std::string>& extra_env) {
    // The lambda captures width, height and shell_command by reference, which is sound because it
    // runs only during this call.
    return launch_with_config_dir(
        "labwc", shell_command, width, height, log_path, isolation_user, extra_env,
        [&](const std::string& dir) -> std::expected<std::vector<std::string>, std::string> {
            // A failed write ends the launch before anything is spawned; the directory already
            // created stays in place.
            if (auto written = write_config_file(dir, "rc.xml", rc_xml(width, height)); !written) {
                return std::unexpected(written.error());
            }
            return labwc_arguments(dir, shell_command);
        });
}

}  // namespace zephrane::compositor::labwc
