#pragma once
// The steps cage and labwc launches share after their own preparation.
#include "compositor/backend/detached.h"

#include <spdlog/logger.h>

#include <expected>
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

}  // namespace zephrane::compositor
