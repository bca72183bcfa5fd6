#pragma once
// A session's place on its user's PulseAudio server: the null sink its applications play
// into (PULSE_SINK in the compositor's environment), and a private socket through which the
// server records the sink's monitor even when it runs as root and the sound server belongs
// to the session's user. Both live as long as the session: they are set up before the
// compositor starts and released when the session is closed or ends, never on a detach.
// `pactl` and `pulseaudio` run with the session user's rights.
#include "compositor/backend/child.h"
#include "compositor/backend/target_user.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::server {

// The sound server of the user a session's applications run as.
struct SoundServer {
    // Set when the server runs as root for an isolated session: every program runs as them.
    std::optional<compositor::TargetUser> user;
    // That user's runtime directory; the sound server's sockets are in its "pulse" folder.
    std::string runtime_dir;

    // "unix:<runtime dir>/pulse/native".
    std::string native_address() const;
};

// The session user's sound server: `user_name` (when the server is root) in `runtime_dir`,
// or, for an empty runtime directory, that user's (else our own) usual runtime directory.
std::expected<SoundServer, std::string> sound_server_for(const std::optional<std::string>& user_name,
                                                         const std::string& runtime_dir);

// "zephrane_" + the session id with every "-" replaced by "_".
std::string session_sink_name(const std::string& session_id);
// The sink's monitor, the source the session's sound is recorded from.
std::string session_monitor_source(const std::string& session_id);
// "unix:" + the session's private record socket.
std::string session_capture_address(const SoundServer& server, const std::string& session_id);

// Why the session's sink could not be set up.
struct SoundFailure {
    enum class Kind { PactlMissing, LoadFailed };
    Kind kind;
    std::string detail;
    // The warning a session logs: "Could not run pactl: ... — audio disabled" or
    // "pactl load-module failed: ...".
    std::string warning() const;
};

// The session's sink, found on the server or loaded now.
struct SessionSink {
    std::string module_id;
    bool loaded_now = false;
};

// Starts a PulseAudio server for the user when none answers (logged; a failure is left for
// the next pactl call to report).
void ensure_sound_server(const SoundServer& server);

// Finds the session's sink, or loads it (with its record socket). Nothing is left loaded
// when loading fails.
std::expected<SessionSink, SoundFailure> ensure_session_sink(const SoundServer& server,
                                                             const std::string& session_id);

// Unloads every module of the session (its sink and its record socket); quiet, whatever
// the outcome.
void release_session_sink(const SoundServer& server, const std::string& session_id);

// release_session_sink on the sound server of a session's user and runtime directory (as in
// sound_server_for); quiet, whatever the outcome. For a session that is closed or ended.
void release_session_sound(const std::optional<std::string>& user_name, const std::string& runtime_dir,
                           const std::string& session_id);

// Sound for a new session, before its compositor starts: the sound server, the sink, and the
// environment that sends the applications' sound into it ("PULSE_SINK=<sink>"). Empty
// (after a warning) when the session will be silent.
std::vector<std::string> prepare_session_sound(const std::optional<std::string>& isolation_user,
                                               const std::string& session_id);

// The module ids of the session's modules in `pactl list short modules` output.
std::vector<std::string> session_modules_in(const std::string& module_list, const std::string& session_id);

}  // namespace zephrane::server
