#pragma once
// The cursor shape watch: one worker thread per session that polls the compositor's cursor
// image while the client draws the pointer itself, and hands every change of shape to the
// session loop.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "compositor/wayland/connection.h"
#include "protocol/messages.h"
#include "server/session/channel.h"

namespace zephrane::server {

// SipHash-1-3 (zero key) over width, height, hotspot_x, hotspot_y (4 bytes each,
// little-endian), visible (1 byte), the image length (8 bytes, little-endian) and the image.
// The position is left out, so that motion alone is no change of shape.
uint64_t cursor_shape_fingerprint(const protocol::CursorUpdate& update);

// Connects a cursor capturer to runtime_dir/socket_name and, until `stop` is signalled or the
// loop stops taking updates, captures the cursor every 50 ms while `cursor_in_frame` is
// false (idling in 200 ms ticks while it is true) and sends each capture whose shape
// differs from the one last sent. Ends at once when the compositor offers no cursor capture,
// and when the capture session is lost for good. Only `peer` is connected to (see
// WaylandConnection::open).
void cursor_watch_thread(std::string socket_name, std::string runtime_dir, compositor::CompositorPeer peer,
                         BoundedSender<protocol::CursorUpdate> updates, OneShotReceiver<StopSignal> stop,
                         std::shared_ptr<std::atomic<bool>> cursor_in_frame);

}  // namespace zephrane::server
