#pragma once
// The steps cage and labwc launches share after their own preparation.
#include "compositor/backend/detached.h"

#include <spdlog/logger.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::compositor {

// Resolves the isolation user, if any, before anything is created on disk.
std::expected<std::optional<TargetUser>, std::string> resolve_isolation_user(const std::optional<std::string>& name);

// Sets the cursor theme and the caller's extra environment (NAME=VALUE entries, which win),
// starts the prepared child, finds and waits for its socket, and lets it run on. `program`
// names it in the messages ("cage", "labwc").
std::expected<LaunchResult, std::string> start_and_find_socket(const std::string& program, PreparedCompositor prepared,
                                                              const std::vector<std::string>& extra_env,
                                                              const std::string& log_path,
                                                              const std::shared_ptr<spdlog::logger>& log);

// The launch of a compositor configured through files (labwc, sway): logs the launch,
// resolves the isolation user, creates a private configuration directory, lets `configure`
// write into it and give the program's arguments, then starts the program and finds its
// socket. `what` is the command shown in the launch line; extra_env as for
// start_and_find_socket.
std::expected<LaunchResult, std::string> launch_with_config_dir(
    const std::string& program, const std::string& what, uint32_t width, uint32_t height, const std::string& log_path,
    const std::optional<std::string>& isolation_user, const std::vector<std::string>& extra_env,
    const std::function<std::expected<std::vector<std::string>, std::string>(const std::string& dir)>& configure);

}  // namespace zephrane::compositor
