/*
 * Sets up and tears down per-session audio on a PulseAudio server by running pactl, and pulseaudio
 * when needed, as the session's user. sound_server_for picks that user and runtime directory.
 * prepare_session_sound then makes sure a server answers and loads two modules per session: a null
 * sink named from the session id, and a unix-socket protocol module whose socket is named after
 * that sink. It returns the PULSE_SINK setting for the session. Both modules are found again by
 * parsing "pactl list short modules", which lets a half-loaded pair be reset and lets
 * release_session_sink unload them without stored module ids.
 */
#include "server/session/session_sound.h"

#include "common/log.h"
#include "common/log_text.h"
#include "common/runtime_dir.h"
#include "compositor/backend/detached.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace zephrane::server {
namespace {

using namespace std::chrono_literals;

auto transport_log() { return logger("zephrane_server::transport"); }

// pactl answers within milliseconds from a live server; a daemon's start takes longer. Both
// are kept short: a new session's sound is set up inside the compositor's start-up time.
constexpr auto PACTL_TIMEOUT = 2s;
constexpr auto DAEMON_START_TIMEOUT = 5s;

// Strips spaces, tabs and newlines at both ends, and all-whitespace input gives "". For example "
// 42\n" becomes "42", which is how a module id is read from pactl output.
std::string trimmed(std::string_view text) {
    constexpr std::string_view ws = " \t\r\n";
    const auto begin = text.find_first_not_of(ws);
    if (begin == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(begin, text.find_last_not_of(ws) - begin + 1));
}

// Only a normal exit with status 0 counts; a child killed by a signal or exiting non-zero fails.
bool succeeded(const compositor::ProgramRun& run) { return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0; }

// A sound program run as the session's user, talking to that user's server.
compositor::ChildSpec sound_program(const SoundServer& server, std::string program, std::vector<std::string> args) {
    auto spec = compositor::ChildSpec::inheriting_environment(std::move(program));
    spec.args = std::move(args);
    // Inherited PULSE_* variables could point pactl at another server, sink or cookie. Removing
    // them leaves the runtime dir, and the PULSE_SERVER that run_pactl sets, to decide.
    for (const char* name : {"PULSE_SINK", "PULSE_SOURCE", "PULSE_SERVER", "PULSE_COOKIE"}) {
        spec.remove_env(name);
    }
    spec.set_env("XDG_RUNTIME_DIR", server.runtime_dir);
    spec.set_env("LC_ALL", "C");
    // With a target user, home and user names are switched too, and credentials are set only when
    // credentials_for yields them. Otherwise spec.credentials stays empty, and callers then refuse
    // to run the program.
    if (server.user) {
        spec.set_env("HOME", server.user->home);
        spec.set_env("USER", server.user->name);
        spec.set_env("LOGNAME", server.user->name);
        if (auto credentials = compositor::credentials_for(*server.user)) {
            spec.credentials = std::move(*credentials);
        }
    }
    return spec;
}

std::expected<compositor::ProgramRun, compositor::ProgramFailure> run_pactl(const SoundServer& server,
                                                                            std::vector<std::string> args) {
    auto spec = sound_program(server, "pactl", std::move(args));
    // For example, runtime_dir /run/user/1000 gives unix:/run/user/1000/pulse/native.
    spec.set_env("PULSE_SERVER", server.native_address());
    if (server.user && !spec.credentials) {
        // Never run as root on a user's behalf.
        return std::unexpected(compositor::ProgramFailure{EPERM});
    }
    return compositor::run_to_end(std::move(spec), PACTL_TIMEOUT);
}

// A module argument value in double quotes; nothing when the text cannot be quoted.
std::optional<std::string> quoted_value(const std::string& text) {
    // Double quotes, backslashes, single quotes or newlines would break the quoted module
    // argument, so such paths are refused rather than escaped.
    if (text.find_first_of("\"\\'\n") != std::string::npos) {
        return std::nullopt;
    }
    return "\"" + text + "\"";
}

std::string capture_socket_path(const SoundServer& server, const std::string& session_id) {
    // Session id a-b with runtime dir /r gives /r/pulse/zephrane_a_b.socket. session_modules_in
    // matches the tail of this path to find the socket module.
    return server.runtime_dir + "/pulse/" + session_sink_name(session_id) + ".socket";
}

// Loads one module; its id, or the failure.
std::expected<std::string, SoundFailure> load_module(const SoundServer& server, std::vector<std::string> args) {
    args.insert(args.begin(), "load-module");
    auto run = run_pactl(server, std::move(args));
    if (!run) {
        // A timeout counts as a load failure and any other run failure as pactl missing;
        // SoundFailure::warning words these two cases differently.
        if (run.error().timed_out()) {
            return std::unexpected(SoundFailure{SoundFailure::Kind::LoadFailed, "pactl timed out"});
        }
        return std::unexpected(SoundFailure{SoundFailure::Kind::PactlMissing, run.error().to_string()});
    }
    // On a non-zero exit, pactl's stderr becomes the failure detail; on success its stdout holds
    // the new module's index.
    if (!succeeded(*run)) {
        return std::unexpected(SoundFailure{SoundFailure::Kind::LoadFailed, trimmed(run->err)});
    }
    return trimmed(run->out);
}

// The result is ignored: unloading is best effort on cleanup paths.
void unload_module(const SoundServer& server, const std::string& module_id) {
    (void)run_pactl(server, {"unload-module", module_id});
}

}  // namespace

std::string SoundServer::native_address() const { return "unix:" + runtime_dir + "/pulse/native"; }

std::expected<SoundServer, std::string> sound_server_for(const std::optional<std::string>& user_name,
                                                         const std::string& runtime_dir) {
    SoundServer server;
    // Only a server running as root switches to the named user; otherwise sound runs as the
    // server's own user and user_name is ignored.
    if (user_name && ::getuid() == 0) {
        auto user = compositor::resolve_target_user(*user_name);
        if (!user) {
            return std::unexpected(user.error());
        }
        server.user = std::move(*user);
    }
    // An explicit runtime dir wins; otherwise the user's dir is ensured, and without a user the
    // server's own dir is used.
    if (!runtime_dir.empty()) {
        server.runtime_dir = runtime_dir;
    } else if (server.user) {
        auto dir = compositor::ensure_runtime_dir(*server.user);
        if (!dir) {
            return std::unexpected(dir.error());
        }
        server.runtime_dir = std::move(*dir);
    } else {
        server.runtime_dir = own_runtime_dir();
    }
    return server;
}

std::string session_sink_name(const std::string& session_id) {
    std::string name = "zephrane_" + session_id;
    // Dashes become underscores, so id ab-12 gives the sink zephrane_ab_12.
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::string session_monitor_source(const std::string& session_id) { return session_sink_name(session_id) + ".monitor"; }

std::string session_capture_address(const SoundServer& server, const std::string& session_id) {
    return "unix:" + capture_socket_path(server, session_id);
}

std::string SoundFailure::warning() const {
    if (kind == Kind::PactlMissing) {
        return "Could not run pactl: " + detail + " \u2014 audio disabled";
    }
    return "pactl load-module failed: " + detail;
}

void ensure_sound_server(const SoundServer& server) {
    auto log = transport_log();
    auto info = run_pactl(server, {"info"});
    // Only an info run that exited with a failure, meaning no server answered, leads to starting a
    // daemon.
    if (!info || succeeded(*info)) {
        // Running, or pactl itself is missing (reported when the sink is loaded).
        return;
    }
    // --exit-idle-time=-1 keeps the daemon running while no client is connected.
    auto spec = sound_program(server, "pulseaudio", {"--daemonize=yes", "--exit-idle-time=-1"});
    // Without credentials for the user, no daemon is started, rather than running it as root.
    if (server.user && !spec.credentials) {
        return;
    }
    spec.new_session = true;
    auto started = compositor::run_to_end(std::move(spec), DAEMON_START_TIMEOUT);
    if (!started) {
        log->warn("Could not start PulseAudio: {}", started.error().to_string());
    } else if (!succeeded(*started)) {
        log->warn("Could not start PulseAudio: {} ({})", printable(trimmed(started->err)),
                  compositor::describe_wait_status(started->status));
    } else {
        log->info("Started PulseAudio for session sound (runtime dir {})", printable(server.runtime_dir));
    }
}

// Each line holds tab-separated index, name and arguments, and lines with fewer than three fields
// are skipped. A null sink counts only when one whitespace-separated token is exactly
// sink_name=<sink>, so zephrane_ab does not match zephrane_ab_1. A protocol module counts when its
// arguments contain "/<sink>.socket" followed by the closing quote that quoted_value adds.
std::vector<std::string> session_modules_in(const std::string& module_list, const std::string& session_id) {
    const std::string sink = session_sink_name(session_id);
    const std::string sink_token = "sink_name=" + sink;
    const std::string socket_tail = "/" + sink + ".socket\"";
    std::vector<std::string> ids;
    std::istringstream lines(module_list);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '\t');) {
            fields.push_back(field);
        }
        if (fields.size() < 3) {
            continue;
        }
        const std::string& name = fields[1];
        const std::string& args = fields[2];
        bool ours = false;
        if (name == "module-null-sink") {
            std::istringstream tokens(args);
            for (std::string token; tokens >> token;) {
                ours = ours || token == sink_token;
            }
        } else if (name == "module-native-protocol-unix") {
            ours = args.find(socket_tail) != std::string::npos;
        }
        if (ours) {
            ids.push_back(fields[0]);
        }
    }
    return ids;
}

std::expected<SessionSink, SoundFailure> ensure_session_sink(const SoundServer& server,
                                                             const std::string& session_id) {
    auto listed = run_pactl(server, {"list", "short", "modules"});
    // A timed-out listing falls through and loading is tried anyway; only a run failure other than
    // a timeout is reported as pactl missing.
    if (!listed && !listed.error().timed_out()) {
        return std::unexpected(SoundFailure{SoundFailure::Kind::PactlMissing, listed.error().to_string()});
    }
    const std::string sink = session_sink_name(session_id);
    if (listed && succeeded(*listed)) {
        auto present = session_modules_in(listed->out, session_id);
        // An existing complete pair is reused. front() is whichever matching module pactl listed
        // first, which is not necessarily the sink.
        if (present.size() == 2) {
            transport_log()->info("Using PA null sink '{}' (module {})", sink, printable(present.front()));
            return SessionSink{present.front(), false};
        }
        // A half-set-up session (one module of two) starts again from nothing.
        for (const auto& id : present) {
            unload_module(server, id);
        }
    }
    // The path is checked before anything is loaded, so an unquotable runtime dir leaves no module
    // behind.
    auto socket = quoted_value(capture_socket_path(server, session_id));
    if (!socket) {
        return std::unexpected(
            SoundFailure{SoundFailure::Kind::LoadFailed, "runtime directory cannot be named in a module argument"});
    }
    auto sink_module = load_module(server, {"module-null-sink", "sink_name=" + sink,
                                            "sink_properties=device.description=\"Zephrane\\ " + session_id + "\""});
    if (!sink_module) {
        return std::unexpected(sink_module.error());
    }
    // Anonymous access is safe here: the socket sits in the user's private "pulse" folder,
    // so only that user and root can reach it.
    auto socket_module = load_module(server, {"module-native-protocol-unix", "auth-anonymous=1", "socket=" + *socket});
    if (!socket_module) {
        // Unloading the sink keeps a failed setup from leaving one module of the pair loaded.
        unload_module(server, *sink_module);
        return std::unexpected(socket_module.error());
    }
    transport_log()->info("Loaded PA null sink '{}' (module {})", sink, printable(*sink_module));
    return SessionSink{*sink_module, true};
}

void release_session_sink(const SoundServer& server, const std::string& session_id) {
    auto listed = run_pactl(server, {"list", "short", "modules"});
    // Nothing is unloaded when the module list cannot be read.
    if (!listed || !succeeded(*listed)) {
        return;
    }
    for (const auto& id : session_modules_in(listed->out, session_id)) {
        unload_module(server, id);
        transport_log()->info("Unloaded PA module {} of session {}", printable(id), session_id);
    }
}

void release_session_sound(const std::optional<std::string>& user_name, const std::string& runtime_dir,
                           const std::string& session_id) {
    // A session whose user can no longer be resolved is left alone, without a log line.
    if (auto server = sound_server_for(user_name, runtime_dir)) {
        release_session_sink(*server, session_id);
    }
}

std::vector<std::string> prepare_session_sound(const std::optional<std::string>& isolation_user,
                                               const std::string& session_id) {
    auto log = transport_log();
    // An empty runtime dir lets sound_server_for choose the user's directory or the server's own.
    auto server = sound_server_for(isolation_user, "");
    if (!server) {
        log->warn("No sound server for the session: {} \u2014 audio disabled", server.error());
        return {};
    }
    // ensure_sound_server reports its problems only in the log; a server that is still missing
    // shows up as a sink failure below.
    ensure_sound_server(*server);
    auto sink = ensure_session_sink(*server, session_id);
    if (!sink) {
        log->warn("{}", printable(sink.error().warning()));
        return {};
    }
    // The entry is an environment setting for the session's programs; an empty vector means audio
    // is off.
    return {"PULSE_SINK=" + session_sink_name(session_id)};
}

}  // namespace zephrane::server
