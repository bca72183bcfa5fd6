#pragma once
// The session runtime's one handle on a session's headless compositor: starts one (or
// attaches to a running one), connects the Wayland clients the server needs, and then
// grabs frames and resizes the output. Dropping the handle closes its Wayland connections;
// the compositor process keeps running.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/rgba_frame.h"
#include "compositor/backend/compositor_choice.h"
#include "compositor/backend/compositor_error.h"
#include "compositor/wayland/cursor_capture.h"
#include "compositor/wayland/output_resize.h"
#include "compositor/wayland/screencopy.h"
#include "protocol/messages.h"

namespace zephrane::compositor {

struct CompositorConfig {
    protocol::SessionMode mode;
    std::optional<std::string> desktop_shell;  // absent: detect one
    uint32_t width = 0;
    uint32_t height = 0;
};

class Compositor;

struct CreatedCompositor;

class Compositor {
public:
    // Launches the compositor `programs` names for the mode (labwc or sway for Desktop, cage
    // or sway for App) with the configured size, as isolation_user when given and with
    // extra_env (NAME=VALUE) added to its environment, then connects to it. When connecting
    // fails, the compositor that was started is ended with every process it started.
    static std::expected<CreatedCompositor, CompositorError> create(CompositorConfig config,
                                                                    const std::string& log_path,
                                                                    const std::optional<std::string>& isolation_user,
                                                                    CompositorPrograms programs,
                                                                    const std::vector<std::string>& extra_env = {});

    // Connects to the compositor already listening on runtime_dir/socket_name, which must be
    // `peer` (see WaylandConnection::open), and resizes its output to the configured size.
    static std::expected<Compositor, CompositorError> attach(CompositorConfig config, const std::string& socket_name,
                                                             const std::string& runtime_dir, const CompositorPeer& peer);

    // One frame of the output; the compositor draws the pointer into it when
    // `overlay_cursor` is set.
    std::expected<RgbaFrame, CompositorError> capture_frame(bool overlay_cursor);
    // The output in place, or nothing when only a change was asked for and none came (see
    // ScreenCapturer::capture_pixels); the view is valid until the next capture.
    std::expected<std::optional<PixelView>, CompositorError> capture_pixels(const CaptureRequest& request);

    // Resizes the output; on success the configuration's size follows.
    std::expected<void, CompositorError> resize(uint32_t width, uint32_t height);

    // True once the compositor let a wait of capture or resize run out of time: it is hung.
    bool unresponsive() const;

    const CompositorConfig& config() const { return config_; }
    const std::string& socket_name() const { return socket_name_; }
    const std::string& runtime_dir() const { return runtime_dir_; }
    // "cage", "labwc", "sway", or "compositor" for a handle obtained by attaching.
    const std::string& backend_label() const { return backend_label_; }
    bool has_resizer() const { return resizer_.has_value(); }
    // Whether the compositor offers cursor shape capture (the cursor watch opens its own).
    bool has_cursor_capturer() const { return cursor_.has_value(); }

private:
    Compositor(CompositorConfig config, std::string socket_name, std::string runtime_dir, std::string backend_label,
               ScreenCapturer capturer);

    // The Wayland clients of create and attach: the screen capturer (required), the output
    // resizer with the initial resize, and the cursor capturer (both optional).
    static std::expected<Compositor, CompositorError> connect(CompositorConfig config, std::string socket_name,
                                                              std::string runtime_dir, std::string backend_label,
                                                              const CompositorPeer& peer);

    CompositorConfig config_;
    std::string socket_name_;
    std::string runtime_dir_;
    std::string backend_label_;
    ScreenCapturer capturer_;
    std::optional<OutputResizer> resizer_;
    std::optional<CursorCapturer> cursor_;
};

// What create returns: the handle and what identifies the compositor it started.
struct CreatedCompositor {
    Compositor compositor;
    uint32_t pid = 0;
    std::optional<uint64_t> start_time;
    uid_t uid = 0;
};

}  // namespace zephrane::compositor
