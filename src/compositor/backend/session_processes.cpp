/*
 * Ends a compositor session. It first sends SIGTERM to the compositor and its process group. It
 * then scans /proc for processes owned by the session's user whose environment names both the
 * session's WAYLAND_DISPLAY and its XDG_RUNTIME_DIR, and signals those as well. Before the scan it
 * asks who listens on the session socket, so that clients of another compositor that took the
 * display name are left alone. The pids signalled during the scan are returned.
 */
#include "compositor/backend/session_processes.h"

#include "common/file_io.h"
#include "common/socket_name.h"
#include "common/unix_socket.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

namespace zephrane::compositor {
namespace {

// Far more than any real environment; a larger one is not read.
constexpr std::size_t MAX_ENVIRON_SIZE = 4 * 1024 * 1024;

// The SIGCONT following SIGTERM lets a stopped process run again and act on the pending SIGTERM.
void terminate(pid_t target) {
    ::kill(target, SIGTERM);
    ::kill(target, SIGCONT);
}

// The pid of whoever listens on the socket now, when someone does.
std::optional<pid_t> listener_of(const std::string& path) {
    auto fd = connect_unix_socket(path);
    if (!fd) {
        return std::nullopt;
    }
    auto peer = peer_credentials(fd->get());
    // A pid comes back only when both the connection and the peer-credentials query succeed.
    return peer ? std::optional<pid_t>(peer->pid) : std::nullopt;
}

// The numeric entries of /proc: every process id.
std::vector<pid_t> all_processes() {
    std::vector<pid_t> pids;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) {
        return pids;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only names made entirely of digits count, and pid 1 is excluded.
        if (end != entry->d_name && *end == '\0' && pid > 1) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    return pids;
}

}  // namespace

bool environment_names_session(std::string_view environ_block, const std::string& wayland_display,
                               const std::string& runtime_dir) {
    const std::string display_entry = "WAYLAND_DISPLAY=" + wayland_display;
    const std::string runtime_entry = "XDG_RUNTIME_DIR=" + runtime_dir;
    bool display = false;
    bool runtime = false;
    while (!environ_block.empty()) {
        const auto end = environ_block.find('\0');
        const std::string_view entry = environ_block.substr(0, end);
        display = display || entry == display_entry;
        runtime = runtime || entry == runtime_entry;
        // A final entry with no terminating NUL is consumed whole, so the loop ends.
        environ_block.remove_prefix(end == std::string_view::npos ? environ_block.size() : end + 1);
    }
    // Entries must match exactly: "WAYLAND_DISPLAY=wayland-10" does not count as a match for
    // "wayland-1".
    return display && runtime;
}

std::vector<pid_t> end_session_processes(const SessionProcesses& session) {
    const bool compositor_running = session.compositor.running();
    if (compositor_running) {
        const pid_t pid = *session.compositor.signallable();
        // The group is signalled first, then the compositor itself.
        terminate(-pid);
        terminate(pid);
    }
    std::vector<pid_t> ended;
    // Without a uid, a valid socket name or a runtime directory there is no scan, and only the
    // compositor signals above were sent.
    if (!session.uid || !is_valid_socket_name(session.wayland_display) || session.runtime_dir.empty()) {
        return ended;
    }
    // A display name is free again once its compositor is gone; a later compositor that took
    // it over has clients of its own with the same environment.
    const auto listener = listener_of((std::filesystem::path(session.runtime_dir) / session.wayland_display).string());
    // When nobody listens, the scan goes ahead. When someone listens, the scan happens only if the
    // compositor is still running and is that listener.
    if (listener && (!compositor_running || static_cast<uint32_t>(*listener) != session.compositor.pid)) {
        return ended;
    }
    const pid_t self = ::getpid();
    for (const pid_t pid : all_processes()) {
        const std::string dir = "/proc/" + std::to_string(pid);
        struct stat st {};
        // The owner of /proc/<pid> is the process's user. This process and processes that have
        // vanished since the listing are skipped.
        if (pid == self || ::stat(dir.c_str(), &st) != 0 || st.st_uid != *session.uid) {
            continue;
        }
        // An environment that cannot be read, or that is larger than MAX_ENVIRON_SIZE, leaves that
        // process unsignalled.
        auto environ_block = read_regular_file(dir + "/environ", MAX_ENVIRON_SIZE);
        if (environ_block && environment_names_session(*environ_block, session.wayland_display, session.runtime_dir)) {
            terminate(pid);
            ended.push_back(pid);
        }
    }
    return ended;
}

}  // namespace zephrane::compositor
