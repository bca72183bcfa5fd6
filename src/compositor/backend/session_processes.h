#pragma once
// Ending every process of a session together. Compositors may start programs outside their
// own process group (sway's exec double-forks them into sessions of their own), so besides
// the compositor's group, the session's programs are found by the environment every client
// of the compositor inherits: its WAYLAND_DISPLAY and XDG_RUNTIME_DIR.
#include "common/process_info.h"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace zephrane::compositor {

struct SessionProcesses {
    ProcessIdentity compositor;
    std::optional<uid_t> uid;     // the user the session runs as; unknown: no environment search
    std::string wayland_display;  // the compositor's socket name
    std::string runtime_dir;      // the directory that holds it
};

// Sends SIGTERM (then SIGCONT, so that a stopped process acts on it) to the compositor's
// process group and the compositor, when the recorded compositor still runs, and to every
// process of the session's user whose environment names the session's display and runtime
// directory. The environment search is skipped when the user is unknown, the display name
// is not a valid socket name, or another compositor has taken the display name over. Never signals the calling process. Returns the ids signalled by the
// environment search.
std::vector<pid_t> end_session_processes(const SessionProcesses& session);

// Whether an environment block (NAME=VALUE entries, each ending in a NUL byte, as in
// /proc/PID/environ) holds exactly these two entries.
bool environment_names_session(std::string_view environ_block, const std::string& wayland_display,
                               const std::string& runtime_dir);

}  // namespace zephrane::compositor
