#pragma once
// Logging: one stderr sink shared by every module logger. Until init_logging() runs, loggers
// have nowhere to write, so one-shot commands print nothing even when they log.
#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace zephrane {

// The logger for a module path such as "zephrane_server::transport". Cheap after first use.
std::shared_ptr<spdlog::logger> logger(std::string_view module_path);

// Installs the stderr sink: UTC time stamp, level, module path, message; colour unless
// NO_COLOR is non-empty; level filter from SPDLOG_LEVEL (default info).
void init_logging();

}  // namespace zephrane
