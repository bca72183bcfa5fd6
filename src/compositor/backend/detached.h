#pragma once
// What both launchers share: the compositor child's environment, log and credentials, and
// learning the Wayland socket the compositor created.
#include "compositor/backend/child.h"
#include "compositor/backend/target_user.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrane::compositor {

// A started compositor. It runs in a session of its own and is not owned by anything here.
struct LaunchResult {
    std::string socket_name;  // WAYLAND_DISPLAY inside the compositor, e.g. "wayland-1"
    std::string runtime_dir;  // the directory that holds that socket
    uint32_t pid = 0;         // the cage or labwc process
    std::optional<uint64_t> start_time;  // of that process, to tell it from a later one with its id
    uid_t uid = 0;                       // the user it runs as
};

struct PreparedCompositor {
    ChildSpec child;
    std::string runtime_dir;
};

// The child description for a headless compositor: log on standard output and error,
// headless wlroots environment, a new session, and when a user is given that user's
// credentials, home and runtime directory (created if missing) and a clean environment
// (of the server's own variables only PATH, LANG, LANGUAGE, LC_* and TZ).
std::expected<PreparedCompositor, std::string> detached_compositor_command(const std::string& program, uint32_t width,
                                                                          uint32_t height, const std::string& log_path,
                                                                          const TargetUser* user);

// "echo \"ZEPHRANE_SOCKET:$WAYLAND_DISPLAY\" >&2; exec " + command: reports the socket in
// the log, then becomes the command.
std::string socket_wrapper_cmd(const std::string& command);

// An application session's command line: the command followed by each argument quoted for
// the shell, joined with single spaces. The command keeps its shell meaning (it may hold
// several words); every argument reaches the program as exactly one argument.
std::string full_command(const std::string& command, const std::vector<std::string>& args);

// "sh -c '<wrapped shell command>'", every apostrophe inside written as '\''.
std::string startup_command(const std::string& shell_command);

// The first non-empty "ZEPHRANE_SOCKET:" value in the log text, surrounding white space
// trimmed; nothing if there is none yet.
std::optional<std::string> find_socket_line(std::string_view log_text);

// Polls the log every 50 ms until the socket line appears, the child exits or the timeout
// passes.
std::expected<std::string, std::string> read_socket_from_log(
    const std::string& log_path, Child& child, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits up to 3 s for runtime_dir/socket_name to appear, then 300 ms more. Never fails: a
// missing socket shows up when a client connects.
void wait_socket_ready(const std::string& socket_name, const std::string& runtime_dir);

}  // namespace zephrane::compositor
