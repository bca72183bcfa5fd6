#include "common/log.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace zephrane {
namespace {

// The single fan-out sink every logger writes to; empty until init_logging().
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
    static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sink;
}

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view module_path) {
    std::string name(module_path);
    std::lock_guard lock(registry_mutex());
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    auto created = std::make_shared<spdlog::logger>(name, shared_sink());
    // initialize_logger applies the level filter loaded from SPDLOG_LEVEL, if any.
    spdlog::initialize_logger(created);
    return created;
}

void init_logging() {
    auto stderr_sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>();
    const char* no_color = std::getenv("NO_COLOR");
    stderr_sink->set_color_mode((no_color != nullptr && *no_color != '\0') ? spdlog::color_mode::never
                                                                           : spdlog::color_mode::automatic);
    shared_sink()->add_sink(stderr_sink);

    std::lock_guard lock(registry_mutex());
    // Every logger installs the registry's formatter on the shared sink when it is created,
    // so the pattern must be the registry's: one set on the sink alone would be replaced by
    // the default pattern as soon as the next module logger appears.
    spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                      spdlog::pattern_time_type::utc));
    spdlog::set_level(spdlog::level::info);
    // An SPDLOG_LEVEL that does not parse leaves the info default in place.
    spdlog::cfg::load_env_levels();
}

}  // namespace zephrane
