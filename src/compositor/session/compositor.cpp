/*
 * Starts or attaches to a headless compositor and holds the Wayland clients the server uses on it.
 * create chooses the launcher from the session mode and CompositorPrograms, launches it, and then
 * calls connect. If connect fails, it ends the launched compositor's processes. attach skips the
 * launch and calls connect directly. connect requires the screen capturer, adds the resizer (with
 * an initial resize to the configured size) and the cursor capturer when they connect, and then
 * logs the missing capabilities. Capture and resize errors are rewrapped as CompositorError.
 */
#include "compositor/session/compositor.h"

#include "common/bounded_text.h"
#include "common/log.h"
#include "compositor/backend/cage.h"
#include "compositor/backend/labwc.h"
#include "compositor/backend/programs.h"
#include "compositor/backend/session_processes.h"
#include "compositor/backend/sway.h"
#include "compositor/wayland/capabilities.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zephrane::compositor {
namespace {

// The logger is created once, on the first call.
auto log() {
    static const auto logger = zephrane::logger("zephrane_compositor::session");
    return logger;
}

// One line a session, so that a user sees why, say, input does nothing.
void report_missing_capabilities(const std::string& label, const std::string& socket_name,
                                 const std::string& runtime_dir, const CompositorPeer& peer) {
    // A separate connection is opened only to list the globals. Its failure is logged as a warning
    // and does not fail the session.
    auto globals = announced_globals(socket_name, runtime_dir, peer);
    if (!globals) {
        log()->warn("Could not list the globals of {}: {}", label, globals.error());
        return;
    }
    const auto missing = missing_capabilities(*globals);
    if (missing.empty()) {
        log()->info("Compositor ({}) offers input, resize, clipboard and cursor capture", label);
    } else {
        // The missing entries are joined with ", ", for example "resize (no output management),
        // clipboard (no data control)".
        log()->info("Compositor features missing ({}): {}", label, fmt::format("{}", fmt::join(missing, ", ")));
    }
}

}  // namespace

Compositor::Compositor(CompositorConfig config, std::string socket_name, std::string runtime_dir,
                       std::string backend_label, ScreenCapturer capturer)
    : config_(std::move(config)),
      socket_name_(std::move(socket_name)),
      runtime_dir_(std::move(runtime_dir)),
      backend_label_(std::move(backend_label)),
      capturer_(std::move(capturer)) {}

std::expected<CreatedCompositor, CompositorError> Compositor::create(CompositorConfig config,
                                                                     const std::string& log_path,
                                                                     const std::optional<std::string>& isolation_user,
                                                                     CompositorPrograms programs,
                                                                     const std::vector<std::string>& extra_env) {
    std::expected<LaunchResult, std::string> launched;
    CompositorProgram program;
    // A non-null result means application mode; every other mode takes the desktop branch.
    if (const auto* app = config.mode.as_app()) {
        program = programs.app;
        // Any program other than Sway goes to cage here and to labwc in the desktop branch.
        launched = program == CompositorProgram::Sway
                       ? sway::launch_app(config.width, config.height, app->command, app->args, log_path,
                                          isolation_user, extra_env)
                       : cage::launch_detached(config.width, config.height, app->command, app->args, log_path,
                                               isolation_user, extra_env);
    } else {
        program = programs.desktop;
        // A configured shell is used in place of detection, and the log line shows it cut to
        // LOG_TEXT_MAX_CHARS.
        const std::string shell = config.desktop_shell ? *config.desktop_shell : detect_desktop_shell();
        log()->info("Desktop shell: {}", bounded(shell, LOG_TEXT_MAX_CHARS));
        launched = program == CompositorProgram::Sway
                       ? sway::launch_desktop(config.width, config.height, shell, log_path, isolation_user, extra_env)
                       : labwc::launch_detached(config.width, config.height, shell, log_path, isolation_user,
                                                  extra_env);
    }
    // The label names the program chosen and is used in connect's log and error texts.
    const std::string backend_label(program_name(program));
    if (!launched) {
        return std::unexpected(CompositorError::launch(launched.error()));
    }
    // Every connection connect opens is given this pid and uid as the peer it must reach.
    const CompositorPeer peer{launched->pid, launched->uid};
    auto connected = connect(std::move(config), launched->socket_name, launched->runtime_dir, backend_label, peer);
    if (!connected) {
        // Nothing records a compositor the server cannot reach: end it rather than leave it.
        end_session_processes({{launched->pid, launched->start_time}, launched->uid, launched->socket_name,
                               launched->runtime_dir});
        return std::unexpected(connected.error());
    }
    // The pid, start time and uid are handed back so the caller can later end the same session.
    return CreatedCompositor{std::move(*connected), launched->pid, launched->start_time, launched->uid};
}

std::expected<Compositor, CompositorError> Compositor::attach(CompositorConfig config, const std::string& socket_name,
                                                              const std::string& runtime_dir, const CompositorPeer& peer) {
    return connect(std::move(config), socket_name, runtime_dir, "compositor", peer);
}

std::expected<Compositor, CompositorError> Compositor::connect(CompositorConfig config, std::string socket_name,
                                                               std::string runtime_dir, std::string backend_label,
                                                               const CompositorPeer& peer) {
    // Without a screen capturer there is no session, so this failure alone ends connect.
    auto capturer = ScreenCapturer::connect(socket_name, runtime_dir, peer);
    if (!capturer) {
        return std::unexpected(
            CompositorError::wayland("connect to " + backend_label + ": " + capturer.error().to_string()));
    }
    log()->info("Screen capturer connected to {} ({})", backend_label, socket_name);
    // The handle is built only once a capturer exists, because the constructor takes one. The
    // clients after it read the handle's strings, since the parameters have been moved.
    Compositor handle(std::move(config), std::move(socket_name), std::move(runtime_dir), std::move(backend_label),
                      std::move(*capturer));

    auto resizer = OutputResizer::connect(handle.socket_name_, handle.runtime_dir_, peer);
    if (!resizer) {
        log()->warn("OutputResizer unavailable ({}) - remote resize disabled", resizer.error().to_string());
    } else {
        handle.resizer_.emplace(std::move(*resizer));
        const uint32_t width = handle.config_.width;
        const uint32_t height = handle.config_.height;
        // A failed initial resize keeps the resizer and config_ at the requested size, and only
        // logs a warning.
        if (auto resized = handle.resizer_->resize(width, height); !resized) {
            log()->warn("Initial resize to {}x{} failed ({}); session will use the compositor default", width, height,
                        resized.error().to_string());
        }
    }
    auto cursor = CursorCapturer::connect(handle.socket_name_, handle.runtime_dir_, peer);
    if (!cursor) {
        log()->warn("Cursor shape capture unavailable ({}) - client-side cursor mode will show a generic placeholder "
                    "instead of the real shape",
                    cursor.error().to_string());
    } else {
        // This capturer is only kept so that has_cursor_capturer can report that the compositor
        // offers the feature.
        handle.cursor_.emplace(std::move(*cursor));
    }
    // The report runs after every client is connected and does not change the result.
    report_missing_capabilities(handle.backend_label_, handle.socket_name_, handle.runtime_dir_, peer);
    return handle;
}

std::expected<RgbaFrame, CompositorError> Compositor::capture_frame(bool overlay_cursor) {
    auto frame = capturer_.capture_frame(overlay_cursor);
    if (!frame) {
        return std::unexpected(CompositorError::capture(frame.error().to_string()));
    }
    return std::move(*frame);
}

std::expected<std::optional<PixelView>, CompositorError> Compositor::capture_pixels(const CaptureRequest& request) {
    auto pixels = capturer_.capture_pixels(request);
    if (!pixels) {
        return std::unexpected(CompositorError::capture(pixels.error().to_string()));
    }
    return *pixels;
}

// A timeout of the capturer or the resizer counts; the cursor capturer is not consulted.
bool Compositor::unresponsive() const {
    return capturer_.timed_out() || (resizer_ && resizer_->timed_out());
}

std::expected<void, CompositorError> Compositor::resize(uint32_t width, uint32_t height) {
    // Without a resizer the call fails and config_ stays unchanged.
    if (!resizer_) {
        return std::unexpected(CompositorError::wayland("output manager not available"));
    }
    if (auto resized = resizer_->resize(width, height); !resized) {
        return std::unexpected(CompositorError::wayland("resize: " + resized.error().to_string()));
    }
    // The size is stored only after a successful resize, so config() follows the output.
    config_.width = width;
    config_.height = height;
    return {};
}

}  // namespace zephrane::compositor
