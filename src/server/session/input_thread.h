#pragma once
// The session's input worker: plays queued input commands into the compositor.
#include "server/session/channel.h"
#include "compositor/wayland/connection.h"
#include "server/session/input_command.h"

#include <cstddef>
#include <string>

namespace zephrane::server {

// Texts longer than this are refused: typing runs at a few hundred characters a second, and
// the thread must not be tied up for minutes by one paste.
inline constexpr std::size_t MAX_TEXT_INPUT_BYTES = 64 * 1024;

// Connects an input injector to the compositor's socket (after a short pause, the
// compositor having just been started or attached to) and executes the commands in queue
// order until Stop or the queue closes. Without an injector it ends at once, and later
// commands are dropped. Whatever it pressed and did not release is released when it ends.
// Only `peer` is connected to (see WaylandConnection::open).
void input_thread(std::string socket_name, std::string runtime_dir, compositor::CompositorPeer peer,
                  WorkReceiver<InputCommand> commands);

}  // namespace zephrane::server
