#pragma once
// Sessions on sway, for machines whose cage or labwc is missing or lacks what a session needs
// (virtual input, output management, data control). A generated configuration makes sway
// behave like cage for one application (the window fills the output, sway ends with it) or
// gives a small desktop (a bar and a terminal).
#include "compositor/backend/detached.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::compositor::sway {

// The configuration of an application session: the output at the size, no bar, borders
// or titles, and the session script started once sway runs.
std::string app_config(uint32_t width, uint32_t height, const std::string& config_dir);

// The configuration of a desktop session: the output at the size, a bar with the time,
// key bindings like the labwc desktop's, and the session script.
std::string desktop_config(uint32_t width, uint32_t height, const std::string& config_dir);

// Starts sway detached showing the application (as isolation_user when given, with
// extra_env added to its environment) and waits
// until its socket exists; sway exits when the application does.
std::expected<LaunchResult, std::string> launch_app(uint32_t width, uint32_t height, const std::string& command,
                                                    const std::vector<std::string>& args,
                                                    const std::string& log_path,
                                                    const std::optional<std::string>& isolation_user,
                                                    const std::vector<std::string>& extra_env = {});

// Starts sway detached as a desktop running the shell command (as isolation_user when
// given, with extra_env added to its environment) and waits until its socket exists.
std::expected<LaunchResult, std::string> launch_desktop(uint32_t width, uint32_t height,
                                                        const std::string& shell_command,
                                                        const std::string& log_path,
                                                        const std::optional<std::string>& isolation_user,
                                                        const std::vector<std::string>& extra_env = {});

}  // namespace zephrane::compositor::sway
