/*
 * Builds the per-session ClipboardTarget and uses it for child programs and for the files received
 * from the client. clipboard_target_for fills the credentials only for a root server with a named
 * session user. program passes those credentials, together with the session's socket and runtime
 * directory, to every child. received_files_root and remove_received_files choose the storage
 * location by whether credentials are present.
 */
#include "server/session/clipboard_target.h"

#include "compositor/backend/target_user.h"
#include "server/registry/registry.h"
#include "server/session/user_rights.h"

#include <unistd.h>

#include <system_error>
#include <utility>

namespace zephrane::server {

namespace fs = std::filesystem;

compositor::ChildSpec ClipboardTarget::program(const std::string& program, std::vector<std::string> args) const {
    // The inherited environment gets these two variables overridden, so the child connects to this
    // session's compositor.
    auto spec = compositor::ChildSpec::inheriting_environment(program);
    spec.args = std::move(args);
    spec.set_env("WAYLAND_DISPLAY", socket_name);
    spec.set_env("XDG_RUNTIME_DIR", runtime_dir);
    spec.credentials = credentials;
    return spec;
}

fs::path ClipboardTarget::received_files_root() const {
    if (credentials) {
        // The session_id becomes a path component here unchecked. Removal validates it before
        // deleting anything.
        return fs::path(runtime_dir) / "zephrane" / "clipboard-files" / session_id;
    }
    return registry::clipboard_files_dir(session_id);
}

std::expected<ClipboardTarget, std::string> clipboard_target_for(std::string session_id, std::string socket_name,
                                                                 std::string runtime_dir,
                                                                 const std::optional<std::string>& session_user) {
    ClipboardTarget target{std::move(session_id), std::move(socket_name), std::move(runtime_dir), std::nullopt};
    // A non-root server cannot switch users, and a session without a user has no one to switch to,
    // so both run with the server's own rights.
    if (::geteuid() != 0 || !session_user) {
        return target;
    }
    auto user = compositor::resolve_target_user(*session_user);
    if (!user) {
        // A root server whose session user cannot be resolved gets an error instead of running
        // clipboard programs as root.
        return std::unexpected(user.error());
    }
    auto credentials = compositor::credentials_for(*user);
    if (!credentials) {
        return std::unexpected(credentials.error());
    }
    target.credentials = std::move(*credentials);
    return target;
}

void remove_received_files(const ClipboardTarget& target) {
    // The registry directory is cleaned for every session, with or without credentials.
    registry::clipboard_files_cleanup(target.session_id);
    // The id is validated before it feeds remove_all. The deletion runs with the user's rights, so
    // it removes only what that user could remove.
    if (target.credentials && registry::is_valid_session_id(target.session_id)) {
        (void)run_with_user_rights(target.credentials, [&] {
            std::error_code ignored;
            fs::remove_all(target.received_files_root(), ignored);
        });
    }
}

}  // namespace zephrane::server
