#pragma once
// A single-application session: cage showing one program.
#include "compositor/backend/detached.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::compositor::cage {

// The arguments cage is started with: -d -- sh -c <wrapped command>.
std::vector<std::string> cage_arguments(const std::string& full_command);

// Starts cage detached (as isolation_user when given, with extra_env added to its
// environment) and waits until its socket exists.
// The error is the text a CompositorError::launch embeds.
std::expected<LaunchResult, std::string> launch_detached(uint32_t width, uint32_t height, const std::string& command,
                                                         const std::vector<std::string>& args,
                                                         const std::string& log_path,
                                                         const std::optional<std::string>& isolation_user,
                                                         const std::vector<std::string>& extra_env = {});

}  // namespace zephrane::compositor::cage
