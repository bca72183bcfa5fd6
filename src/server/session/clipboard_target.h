#pragma once
// The clipboard of one session as the clipboard code reaches it: the compositor's socket and
// runtime directory for wl-paste and wl-copy, and the session's user, whose rights every
// clipboard program and every file opened for the clipboard runs with.
#include "compositor/backend/child.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::server {

// The longest a single wl-paste or wl-copy run may take. The program waits on the Wayland
// client that serves the clipboard, which may never answer.
inline constexpr std::chrono::seconds CLIPBOARD_PROGRAM_TIMEOUT{5};

struct ClipboardTarget {
    std::string session_id;
    std::string socket_name;
    std::string runtime_dir;
    // Set when this server runs as root and the session belongs to another user: programs
    // and file access then run as that user. Absent when the server is the session's user.
    std::optional<compositor::Credentials> credentials;

    // `program` with `args`, set up to reach this session's clipboard (WAYLAND_DISPLAY,
    // XDG_RUNTIME_DIR, the user's credentials) with its standard error discarded.
    compositor::ChildSpec program(const std::string& program, std::vector<std::string> args) const;

    // Where files received from the client are stored, one directory per batch below it. For
    // a session of another user it lies in that user's runtime directory, where their
    // applications can read the files; otherwise it is the registry's scratch directory.
    std::filesystem::path received_files_root() const;
};

// The target for a session running as `session_user` (the owner; absent without
// authentication). The error says why the clipboard cannot be reached safely: a root server
// whose session user is no longer known.
std::expected<ClipboardTarget, std::string> clipboard_target_for(std::string session_id, std::string socket_name,
                                                                 std::string runtime_dir,
                                                                 const std::optional<std::string>& session_user);

// Deletes the session's received files (the registry's scratch directory, and for another
// user's session that user's directory, with their rights). Errors are ignored.
void remove_received_files(const ClipboardTarget& target);

}  // namespace zephrane::server
