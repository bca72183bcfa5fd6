#pragma once
// A desktop session: labwc running a desktop shell command.
#include "compositor/backend/detached.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::compositor::labwc {

// The rc.xml labwc is given: client-side decorations, the headless output at the size,
// and a few key bindings.
std::string rc_xml(uint32_t width, uint32_t height);

// The arguments labwc is started with: -C <config dir> -S <startup command>.
std::vector<std::string> labwc_arguments(const std::string& config_dir, const std::string& shell_command);

// Writes a fresh configuration directory under TMPDIR (else /tmp), starts labwc detached
// (as isolation_user when given, with extra_env added to its environment) and waits until
// its socket exists. The configuration directory is left in place. The error is the text a CompositorError::launch embeds.
std::expected<LaunchResult, std::string> launch_detached(uint32_t width, uint32_t height,
                                                         const std::string& shell_command,
                                                         const std::string& log_path,
                                                         const std::optional<std::string>& isolation_user,
                                                         const std::vector<std::string>& extra_env = {});

}  // namespace zephrane::compositor::labwc
