#pragma once
// The viewer: a window that shows a running session and sends it the user's keyboard and
// mouse, until the window is closed or Ctrl+Alt+Q is pressed. Leaving the session (detach or
// close) is the caller's part.
#include "client/client.h"
#include "common/error.h"
#include "protocol/messages.h"

#include <expected>

namespace zephrane::client::viewer {

struct ViewerOptions {
    bool show_stats = false;  // the status line from the start (Ctrl+Alt+S toggles it)
};

// Runs the window on a session that `ready` announced. Returns when the user leaves, with
// every key and button released; an error when the window cannot open, the connection fails
// or the session ends.
std::expected<void, Error> run_viewer(Client& client, const protocol::SessionReady& ready, const ViewerOptions& options);

}  // namespace zephrane::client::viewer
