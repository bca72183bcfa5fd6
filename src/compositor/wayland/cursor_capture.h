#pragma once
// The pointer's cursor image, hot spot and position, captured from the compositor through
// ext-image-capture-source-v1 and ext-image-copy-capture-v1 (a pointer cursor session on the
// output) into shared memory, one synchronous capture at a time on a connection of its own.
#include <expected>
#include <memory>
#include <string_view>

#include "compositor/wayland/connection.h"
#include "compositor/wayland/cursor_capture_error.h"
#include "protocol/messages.h"

namespace zephrane::compositor {

class CursorCapturer {
public:
    // Connects to runtime_dir/socket_name, binds wl_shm, the first wl_seat and wl_output and
    // both capture managers, and opens a pointer cursor session on the output with its
    // capture session. Fails with the first missing global. The socket must be `peer`'s (see
    // WaylandConnection::open).
    static std::expected<CursorCapturer, CursorCaptureError> connect(std::string_view socket_name,
                                                                     std::string_view runtime_dir,
                                                                     const CompositorPeer& peer);

    CursorCapturer(CursorCapturer&&) noexcept;
    CursorCapturer& operator=(CursorCapturer&&) noexcept;
    ~CursorCapturer();

    // The current cursor image as RGBA with its alpha kept, with position and hot spot; a
    // record with `visible` false and nothing else when the pointer is off the output. Every
    // error leaves the capturer usable except SessionStopped, which every later call returns.
    std::expected<protocol::CursorUpdate, CursorCaptureError> capture_cursor();

    // True once no later capture can succeed: the compositor stopped the session or the
    // connection failed. Only a new capturer can capture again.
    bool lost() const;

private:
    struct Impl;
    explicit CursorCapturer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zephrane::compositor
