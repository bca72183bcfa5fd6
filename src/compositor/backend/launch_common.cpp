/*
 * Shared launch sequence for compositors configured through files. launch_with_config_dir resolves
 * the isolation user, creates the configuration directory, lets the callback write into it and
 * return arguments, builds the detached child spec, and hands it to start_and_find_socket.
 * start_and_find_socket spawns the child and reads its socket line from the log. On success it
 * releases the child so it keeps running; on failure it kills the child's process group. The first
 * failing step ends the launch, and its error text is returned unchanged.
 */
#include "compositor/backend/launch_common.h"

#include "common/bounded_text.h"
#include "common/log.h"
#include "common/process_info.h"
#include "compositor/backend/config_dir.h"

#include <signal.h>
#include <unistd.h>

namespace zephrane::compositor {

std::expected<std::optional<TargetUser>, std::string> resolve_isolation_user(const std::optional<std::string>& name) {
    if (!name) {
        // No name is a success holding an empty optional, distinct from a failed lookup.
        return std::optional<TargetUser>();
    }
    auto user = resolve_target_user(*name);
    if (!user) {
        return std::unexpected(user.error());
    }
    return std::optional<TargetUser>(std::move(*user));
}

std::expected<LaunchResult, std::string> start_and_find_socket(const std::string& program, PreparedCompositor prepared,
                                                              const std::string& log_path,
                                                              const std::shared_ptr<spdlog::logger>& log) {
    prepared.child.set_env("XCURSOR_THEME", "Adwaita");
    prepared.child.set_env("XCURSOR_SIZE", "24");
    // The uid is read before spawn, because prepared.child is moved into spawn on the next line.
    const uid_t uid = prepared.child.credentials ? prepared.child.credentials->uid : ::getuid();
    auto child = spawn(std::move(prepared.child));
    if (!child) {
        return std::unexpected("spawn " + program + ": " + system_error_text(child.error()));
    }
    const auto pid = static_cast<uint32_t>(child->pid());
    // The start time is taken right after spawning, so the identity tells this process from a
    // later one that reuses its pid.
    const ProcessIdentity identity{pid, process_start_time(child->pid())};
    log->info("{} started detached (pid {}), waiting for socket...", program, pid);
    auto socket = read_socket_from_log(log_path, *child);
    if (!socket) {
        // Nothing will ever know of a compositor that did not report its socket: end it and
        // what it started (a process group of its own, as it leads a new session).
        if (const auto id = identity.signallable(); id && identity.running()) {
            ::kill(-*id, SIGKILL);
        }
        return std::unexpected(socket.error());
    }
    log->info("{} created socket: {}", program, *socket);
    // prepared.runtime_dir is still intact here, because only prepared.child was moved out.
    wait_socket_ready(*socket, prepared.runtime_dir);
    // Releasing the child lets the compositor keep running after this returns; the LaunchResult
    // carries its pid and start time.
    child->release();
    return LaunchResult{std::move(*socket), std::move(prepared.runtime_dir), pid, identity.start_time, uid};
}

std::expected<LaunchResult, std::string> launch_with_config_dir(
    const std::string& program, const std::string& what, uint32_t width, uint32_t height, const std::string& log_path,
    const std::optional<std::string>& isolation_user,
    const std::function<std::expected<std::vector<std::string>, std::string>(const std::string& dir)>& configure) {
    auto log = logger("zephrane_compositor::backend::" + program);
    log->info("Launching detached {}: {} ({}x{})", program, bounded(what, LOG_TEXT_MAX_CHARS), width, height);
    // The user is resolved first, so an unknown user leaves nothing behind on disk.
    auto user = resolve_isolation_user(isolation_user);
    if (!user) {
        return std::unexpected(user.error());
    }
    auto config_dir = create_config_dir(program);
    if (!config_dir) {
        return std::unexpected(config_dir.error());
    }
    auto args = configure(*config_dir);
    if (!args) {
        return std::unexpected(args.error());
    }
    auto prepared = detached_compositor_command(program, width, height, log_path, user->has_value() ? &**user : nullptr);
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    // The arguments from configure replace whatever arguments the prepared spec held.
    prepared->child.args = std::move(*args);
    return start_and_find_socket(program, std::move(*prepared), log_path, log);
}

}  // namespace zephrane::compositor
