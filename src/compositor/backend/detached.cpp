/*
 * Prepares the headless compositor's child process and then learns its Wayland socket.
 * detached_compositor_command builds a ChildSpec whose standard output and error both go to a log
 * file. startup_command wraps the session command so that it first echoes WAYLAND_DISPLAY to
 * standard error, which is that log. read_socket_from_log then polls the log through
 * find_socket_line until the marker appears, the child exits or time runs out. wait_socket_ready
 * then waits for the socket file under the runtime directory carried in PreparedCompositor.
 */
#include "compositor/backend/detached.h"

#include "common/file_io.h"
#include "common/runtime_dir.h"

#include "common/utf8.h"
#include "compositor/backend/shell_quote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

namespace zephrane::compositor {
namespace {

constexpr std::chrono::milliseconds poll_interval(50);

// What another user's session takes from the server's environment: the program search path,
// the locale and the time zone. The server's other variables (its own settings, anything
// secret) are not that user's business; the launch sets the rest.
bool passes_to_isolated_session(std::string_view entry) {
    // The "LC_" prefix covers every LC_* variable, LC_ALL included.
    return entry.starts_with("PATH=") || entry.starts_with("LANG=") || entry.starts_with("LANGUAGE=") ||
           entry.starts_with("LC_") || entry.starts_with("TZ=");
}

// The log as text; a log that cannot be read or is not text counts as one without the line yet.
std::string read_text_file(const std::string& path) {
    auto text = read_whole_file(path);
    // A read failure and invalid UTF-8 both give an empty string, which find_socket_line treats as
    // no socket line yet.
    return text && utf8::is_valid(*text) ? std::move(*text) : std::string();
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto begin = s.find_first_not_of(ws);
    if (begin == std::string_view::npos) {
        return {};
    }
    // For " wayland-1\n" the first non-space is at 1 and the last at 9, giving the nine characters
    // "wayland-1".
    return s.substr(begin, s.find_last_not_of(ws) - begin + 1);
}

}  // namespace

std::expected<PreparedCompositor, std::string> detached_compositor_command(const std::string& program, uint32_t width,
                                                                          uint32_t height, const std::string& log_path,
                                                                          const TargetUser* user) {
    // O_APPEND keeps what earlier launches wrote and lets the two descriptors write to the end
    // without overwriting each other.
    UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!log.valid()) {
        return std::unexpected("open log " + log_path + ": " + system_error_text(errno));
    }
    // The duplicate gives standard output and standard error a descriptor each on the same open
    // file; both are moved into the spec below.
    UniqueFd log_copy(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
    if (!log_copy.valid()) {
        return std::unexpected("clone log fd: " + system_error_text(errno));
    }

    PreparedCompositor prepared{ChildSpec::inheriting_environment(program), {}};
    ChildSpec& child = prepared.child;
    if (user != nullptr) {
        // Only a launch for another user strips the inherited environment down to the entries
        // passes_to_isolated_session accepts.
        std::erase_if(child.env, [](const std::string& entry) { return !passes_to_isolated_session(entry); });
    }
    // These display and toolkit variables are removed so that the compositor does not inherit the
    // display settings of the environment the server runs in.
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "GDK_BACKEND", "QT_WAYLAND_RECONNECT", "QT_QPA_PLATFORM"}) {
        child.remove_env(name);
    }
    // Selects the headless wlroots backend with one output, for example "1280x720" for width 1280
    // and height 720.
    child.set_env("WLR_BACKENDS", "headless");
    child.set_env("WLR_HEADLESS_OUTPUTS", "1");
    child.set_env("WLR_HEADLESS_OUTPUT_MODE", std::to_string(width) + "x" + std::to_string(height));
    child.set_env("XDG_SESSION_TYPE", "wayland");
    child.stdout_fd = std::move(log);
    child.stderr_fd = std::move(log_copy);
    child.new_session = true;

    // Without a user, the child keeps the server's own credentials and runtime directory.
    if (user == nullptr) {
        prepared.runtime_dir = own_runtime_dir();
        return prepared;
    }
    // The runtime directory and the credentials are both obtained before either is set on the
    // child; a failure in either returns its text, and the child is never started.
    auto runtime_dir = ensure_runtime_dir(*user);
    if (!runtime_dir) {
        return std::unexpected(runtime_dir.error());
    }
    auto credentials = credentials_for(*user);
    if (!credentials) {
        return std::unexpected(credentials.error());
    }
    child.set_env("HOME", user->home);
    child.set_env("USER", user->name);
    child.set_env("LOGNAME", user->name);
    child.set_env("XDG_RUNTIME_DIR", *runtime_dir);
    child.credentials = std::move(*credentials);
    prepared.runtime_dir = std::move(*runtime_dir);
    return prepared;
}

std::string socket_wrapper_cmd(const std::string& command) {
    // The shell expands $WAYLAND_DISPLAY from the compositor's environment, and exec makes the
    // command take the shell's place.
    return "echo \"ZEPHRANE_SOCKET:$WAYLAND_DISPLAY\" >&2; exec " + command;
}

std::string full_command(const std::string& command, const std::vector<std::string>& args) {
    std::string full = command;
    for (const auto& arg : args) {
        full += ' ';
        // Only the arguments are quoted; the command is appended as it is.
        full += shell_quote(arg);
    }
    return full;
}

std::string startup_command(const std::string& shell_command) {
    // For "foot" the result is sh -c 'echo "ZEPHRANE_SOCKET:$WAYLAND_DISPLAY" >&2; exec foot'.
    return "sh -c " + shell_quote(socket_wrapper_cmd(shell_command));
}

std::optional<std::string> find_socket_line(std::string_view log_text) {
    constexpr std::string_view prefix = "ZEPHRANE_SOCKET:";
    while (!log_text.empty()) {
        const auto newline = log_text.find('\n');
        std::string_view line = log_text.substr(0, newline);
        // A last line without a newline is still examined.
        log_text = newline == std::string_view::npos ? std::string_view() : log_text.substr(newline + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!line.starts_with(prefix)) {
            continue;
        }
        const std::string_view name = trim(line.substr(prefix.size()));
        // A marker followed only by white space is skipped, and the search goes on to later lines.
        if (!name.empty()) {
            return std::string(name);
        }
    }
    return std::nullopt;
}

std::expected<std::string, std::string> read_socket_from_log(const std::string& log_path, Child& child,
                                                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The whole log is read again on each pass. The log is checked before the exit status, so
        // a line written just before the child exited is still found.
        if (auto name = find_socket_line(read_text_file(log_path))) {
            return *name;
        }
        if (auto status = child.try_wait()) {
            return std::unexpected("compositor exited early with " + describe_wait_status(*status) + " (see log " +
                                   log_path + ")");
        }
        std::this_thread::sleep_for(poll_interval);
    }
    return std::unexpected("could not determine compositor socket from log " + log_path);
}

void wait_socket_ready(const std::string& socket_name, const std::string& runtime_dir) {
    const std::string path = (std::filesystem::path(runtime_dir) / socket_name).string();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat st {};
        // A successful stat ends the wait early; after three seconds the loop ends without an
        // error either way.
        if (::stat(path.c_str(), &st) == 0) {
            break;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    // The socket file appears a moment before the compositor accepts on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace zephrane::compositor
