#include "compositor/backend/labwc.h"

#include "common/log.h"
#include "compositor/backend/config_dir.h"
#include "compositor/backend/launch_common.h"

namespace zephrane::compositor::labwc {

std::string rc_xml(uint32_t width, uint32_t height) {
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
    return {"-C", config_dir, "-S", startup_command(shell_command)};
}

std::expected<LaunchResult, std::string> launch_detached(uint32_t width, uint32_t height,
                                                         const std::string& shell_command,
                                                         const std::string& log_path,
                                                         const std::optional<std::string>& isolation_user) {
    auto log = logger("zephrane_compositor::backend::labwc");
    log->info("Launching detached labwc: {} ({}x{})", shell_command, width, height);
    auto user = resolve_isolation_user(isolation_user);
    if (!user) {
        return std::unexpected(user.error());
    }
    auto config_dir = create_config_dir("labwc");
    if (!config_dir) {
        return std::unexpected(config_dir.error());
    }
    if (auto written = write_config_file(*config_dir, "rc.xml", rc_xml(width, height)); !written) {
        return std::unexpected(written.error());
    }
    auto prepared = detached_compositor_command("labwc", width, height, log_path, user->has_value() ? &**user : nullptr);
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    prepared->child.args = labwc_arguments(*config_dir, shell_command);
    return start_and_find_socket("labwc", std::move(*prepared), log_path, log);
}

}  // namespace zephrane::compositor::labwc
