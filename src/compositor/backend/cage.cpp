/*
 * Launches cage as a detached compositor that shows one program through a shell. The command and
 * its arguments are joined, the optional isolation user is resolved, and a detached command is
 * prepared for cage at the given size. Its arguments are then set by cage_arguments, and it is
 * handed on to be started until its socket is found.
 */
#include "compositor/backend/cage.h"

#include "common/log.h"
#include "compositor/backend/launch_common.h"

namespace zephrane::compositor::cage {

std::vector<std::string> cage_arguments(const std::string& full_command) {
    return {"-d", "--", "sh", "-c", socket_wrapper_cmd(full_command)};
}

std::expected<LaunchResult, std::string> launch_detached(uint32_t width, uint32_t height, const std::string& command,
                                                         const std::vector<std::string>& args,
                                                         const std::string& log_path,
                                                         const std::optional<std::string>& isolation_user,
                                                         const std::vector<std::string>& extra_env) {
    auto log = logger("zephrane_compositor::backend::cage");
    const std::string full = full_command(command, args);
    log->info("Launching detached cage: {} ({}x{})", full, width, height);
    auto user = resolve_isolation_user(isolation_user);
    if (!user) {
        return std::unexpected(user.error());
    }
    // Passes a pointer to the resolved user, or null when no isolation user was requested.
    auto prepared = detached_compositor_command("cage", width, height, log_path, user->has_value() ? &**user : nullptr);
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    // This replaces whatever arguments the prepared command had with cage's own.
    prepared->child.args = cage_arguments(full);
    return start_and_find_socket("cage", std::move(*prepared), extra_env, log_path, log);
}

}  // namespace zephrane::compositor::cage
