/*
 * Captures the pointer cursor's image, position and hotspot from the compositor through the
 * ext-image-copy-capture protocol. connect opens a private client whose registry listener binds
 * shm, a seat, an output and the two capture managers. It then creates the pointer, an output
 * capture source, a pointer cursor session and that session's capture session, and roundtrips once
 * so their events arrive. Every listener writes into the single heap CursorState. capture_cursor
 * roundtrips to refresh that state, then either returns an empty update or copies one frame into a
 * shared-memory buffer, waiting on its flags between bounded roundtrips. lost reports a stopped
 * session or a broken connection.
 */
#include "compositor/wayland/cursor_capture.h"

#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/log.h"
#include "compositor/wayland/connection.h"
#include "compositor/wayland/cursor_pixels.h"
#include "compositor/wayland/shm.h"
#include "compositor/wayland/shm_format.h"
#include "compositor/wayland/wl_proxy.h"
#include "protocols/ext-image-capture-source-v1-client-protocol.h"
#include "protocols/ext-image-copy-capture-v1-client-protocol.h"

namespace zephrane::compositor {
namespace {

// The logger is created on the first call and reused by every later message in this file.
auto log() {
    static const auto logger = zephrane::logger("zephrane_compositor::cursor_capture");
    return logger;
}

// Roundtrips a frame may take before it counts as never answered: the flags are looked at
// before each of them, never after the last.
constexpr int FRAME_ROUNDTRIPS = 51;
// How long the compositor may take to answer one roundtrip; a hung compositor must not hold
// the cursor watch (and with it the end of its session).
constexpr std::chrono::seconds ANSWER_LIMIT{2};

// What the registry, session, cursor session and frame events fill in.
struct CursorState {
    // Bound by on_global; connect refuses to continue while any of these five is null.
    WlProxy<wl_shm> shm;
    WlProxy<wl_seat> seat;
    WlProxy<wl_output> output;
    WlProxy<ext_image_copy_capture_manager_v1> copy_manager;
    WlProxy<ext_output_image_capture_source_manager_v1> source_manager;
    // Created after connecting; declared after the globals so that they go first.
    WlProxy<wl_pointer> pointer;
    // The output as a capture source, the cursor session following the pointer over it, and the
    // capture session that session hands out, which gives buffer constraints and makes frames.
    WlProxy<ext_image_capture_source_v1> source;
    WlProxy<ext_image_copy_capture_cursor_session_v1> cursor_session;
    WlProxy<ext_image_copy_capture_session_v1> session;

    // Buffer constraints of the capture session.
    uint32_t buffer_width = 0;
    uint32_t buffer_height = 0;
    // Empty until the session offers a shm format; capture_cursor fails with no_constraints while
    // it is empty and the size is nonzero.
    std::optional<uint32_t> format;
    bool constraints_done = false;
    // Once set it stays set: capture_cursor returns session_stopped and lost() reports true.
    bool stopped = false;

    // The cursor session.
    bool over_output = false;
    // Latest position event, copied into every update that has an image.
    int32_t x = 0;
    int32_t y = 0;
    int32_t hotspot_x = 0;
    int32_t hotspot_y = 0;

    // The frame in flight.
    bool ready = false;
    bool failed = false;
};

// Every listener is registered with &state. The state is on the heap, so that address stays valid
// when the client is moved.
CursorState& state_of(void* data) { return *static_cast<CursorState*>(data); }

// Only the first seat and output announced are bound; later ones are ignored. A repeated shm or
// manager global replaces the earlier proxy. Versions are capped: a wl_seat announced at version 9
// is bound at 8, and a wl_output at version 5 is bound at 4.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto& state = state_of(data);
    const std::string_view announced(interface);
    if (announced == wl_shm_interface.name) {
        state.shm.reset(bind_global<wl_shm>(registry, name, wl_shm_interface, 1));
    } else if (announced == wl_seat_interface.name) {
        if (!state.seat) {
            state.seat.reset(bind_global<wl_seat>(registry, name, wl_seat_interface, std::min(version, 8u)));
        }
    } else if (announced == wl_output_interface.name) {
        if (!state.output) {
            state.output.reset(bind_global<wl_output>(registry, name, wl_output_interface, std::min(version, 4u)));
        }
    } else if (announced == ext_image_copy_capture_manager_v1_interface.name) {
        state.copy_manager.reset(bind_global<ext_image_copy_capture_manager_v1>(
            registry, name, ext_image_copy_capture_manager_v1_interface, 1));
    } else if (announced == ext_output_image_capture_source_manager_v1_interface.name) {
        state.source_manager.reset(bind_global<ext_output_image_capture_source_manager_v1>(
            registry, name, ext_output_image_capture_source_manager_v1_interface, 1));
    }
}

// Removals are ignored, and proxies bound earlier stay as they are.
void on_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER{.global = on_global, .global_remove = on_global_remove};

bool is_four_byte_known(uint32_t format) { return format_class(format) == FormatClass::FourBytes; }

// A later event replaces the earlier size. A zero in either side makes capture_cursor return an
// empty update.
void on_buffer_size(void* data, ext_image_copy_capture_session_v1*, uint32_t width, uint32_t height) {
    auto& state = state_of(data);
    state.buffer_width = width;
    state.buffer_height = height;
}

// A known 4-byte format always takes over (the last one wins); anything else only fills an
// empty choice.
void on_shm_format(void* data, ext_image_copy_capture_session_v1*, uint32_t format) {
    auto& state = state_of(data);
    // For example, offers of unknown A, known B and unknown C keep B. Offers of known B and then
    // known D keep D.
    if (is_four_byte_known(format) || !state.format) {
        state.format = format;
    }
}

// Only shared-memory buffers are used, so dmabuf offers are dropped.
void on_dmabuf_device(void*, ext_image_copy_capture_session_v1*, wl_array*) {}
void on_dmabuf_format(void*, ext_image_copy_capture_session_v1*, uint32_t, wl_array*) {}

void on_done(void* data, ext_image_copy_capture_session_v1*) { state_of(data).constraints_done = true; }

// After this, every capture_cursor call ends with session_stopped.
void on_stopped(void* data, ext_image_copy_capture_session_v1*) {
    state_of(data).stopped = true;
    log()->warn("Cursor capture session stopped by compositor");
}

const ext_image_copy_capture_session_v1_listener SESSION_LISTENER{
    .buffer_size = on_buffer_size,
    .shm_format = on_shm_format,
    .dmabuf_device = on_dmabuf_device,
    .dmabuf_format = on_dmabuf_format,
    .done = on_done,
    .stopped = on_stopped,
};

// While over_output is false, capture_cursor returns a default CursorUpdate and copies no image.
void on_enter(void* data, ext_image_copy_capture_cursor_session_v1*) { state_of(data).over_output = true; }
void on_leave(void* data, ext_image_copy_capture_cursor_session_v1*) { state_of(data).over_output = false; }

void on_position(void* data, ext_image_copy_capture_cursor_session_v1*, int32_t x, int32_t y) {
    auto& state = state_of(data);
    state.x = x;
    state.y = y;
}

// Taken as it arrives and passed through unchanged in the update.
void on_hotspot(void* data, ext_image_copy_capture_cursor_session_v1*, int32_t x, int32_t y) {
    auto& state = state_of(data);
    state.hotspot_x = x;
    state.hotspot_y = y;
}

const ext_image_copy_capture_cursor_session_v1_listener CURSOR_SESSION_LISTENER{
    .enter = on_enter,
    .leave = on_leave,
    .position = on_position,
    .hotspot = on_hotspot,
};

// Frame metadata is ignored: the whole buffer is damaged, and all of it is read on every capture.
void on_transform(void*, ext_image_copy_capture_frame_v1*, uint32_t) {}
void on_damage(void*, ext_image_copy_capture_frame_v1*, int32_t, int32_t, int32_t, int32_t) {}
void on_presentation_time(void*, ext_image_copy_capture_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void on_ready(void* data, ext_image_copy_capture_frame_v1*) { state_of(data).ready = true; }

// Used only for the debug log. A value outside the three known reasons shows with its number, for
// example 7 becomes "Unrecognized(7)".
std::string failure_reason_name(uint32_t reason) {
    switch (reason) {
        case EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_UNKNOWN:
            return "Unknown";
        case EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_BUFFER_CONSTRAINTS:
            return "BufferConstraints";
        case EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_STOPPED:
            return "Stopped";
    }
    return fmt::format("Unrecognized({})", reason);
}

// capture_cursor checks this flag before ready, so a failed frame is never read.
void on_failed(void* data, ext_image_copy_capture_frame_v1*, uint32_t reason) {
    state_of(data).failed = true;
    log()->debug("Cursor frame capture failed: {}", failure_reason_name(reason));
}

const ext_image_copy_capture_frame_v1_listener FRAME_LISTENER{
    .transform = on_transform,
    .damage = on_damage,
    .presentation_time = on_presentation_time,
    .ready = on_ready,
    .failed = on_failed,
};

}  // namespace

// Members are destroyed in reverse order, so the state and its proxies go before the connection's
// queue and display.
struct CursorCapturer::Impl : WaylandClient<CursorState> {};

CursorCapturer::CursorCapturer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CursorCapturer::CursorCapturer(CursorCapturer&&) noexcept = default;
CursorCapturer& CursorCapturer::operator=(CursorCapturer&&) noexcept = default;
CursorCapturer::~CursorCapturer() = default;

// Missing globals are reported in the order shm, output, seat, source manager, copy manager, and
// the first one missing decides the error.
std::expected<CursorCapturer, CursorCaptureError> CursorCapturer::connect(std::string_view socket_name,
                                                                          std::string_view runtime_dir,
                                                                          const CompositorPeer& peer) {
    auto client = open_client<CursorState>(socket_name, runtime_dir, peer, &REGISTRY_LISTENER);
    if (!client) {
        return std::unexpected(CursorCaptureError::connect(client.error()));
    }
    // Moving the client keeps the state's heap address, which the registry listener already holds.
    auto impl = std::make_unique<Impl>(Impl{std::move(*client)});
    auto& state = *impl->state;
    if (!state.shm) {
        return std::unexpected(CursorCaptureError::no_shm());
    }
    if (!state.output) {
        return std::unexpected(CursorCaptureError::no_output());
    }
    if (!state.seat) {
        return std::unexpected(CursorCaptureError::no_seat());
    }
    if (!state.source_manager) {
        return std::unexpected(CursorCaptureError::no_source_manager());
    }
    if (!state.copy_manager) {
        return std::unexpected(CursorCaptureError::no_copy_manager());
    }

    // The order is required: the pointer and source must exist before the cursor session, and the
    // cursor session before its capture session. Each listener is added before the roundtrip, so
    // none of the first events is missed.
    state.pointer.reset(wl_seat_get_pointer(state.seat.get()));
    state.source.reset(
        ext_output_image_capture_source_manager_v1_create_source(state.source_manager.get(), state.output.get()));
    state.cursor_session.reset(ext_image_copy_capture_manager_v1_create_pointer_cursor_session(
        state.copy_manager.get(), state.source.get(), state.pointer.get()));
    ext_image_copy_capture_cursor_session_v1_add_listener(state.cursor_session.get(), &CURSOR_SESSION_LISTENER,
                                                          &state);
    state.session.reset(ext_image_copy_capture_cursor_session_v1_get_capture_session(state.cursor_session.get()));
    ext_image_copy_capture_session_v1_add_listener(state.session.get(), &SESSION_LISTENER, &state);
    // This roundtrip collects the cursor session's enter, position and hotspot events and the
    // capture session's constraints. It is bounded by ANSWER_LIMIT rather than the connection's
    // default wait.
    if (auto done = impl->connection.roundtrip_within(ANSWER_LIMIT); !done) {
        return std::unexpected(CursorCaptureError::connect("roundtrip for cursor session: " + done.error()));
    }
    log()->info("Cursor capturer ready on display {}", socket_name);
    return CursorCapturer(std::move(impl));
}

// A time-out alone does not count here unless the connection marks itself broken.
bool CursorCapturer::lost() const { return impl_->state->stopped || impl_->connection.broken(); }

std::expected<protocol::CursorUpdate, CursorCaptureError> CursorCapturer::capture_cursor() {
    auto& connection = impl_->connection;
    auto& state = *impl_->state;
    // This roundtrip brings in the position and constraint events that arrived since the last
    // call, so the checks below see current values.
    if (auto done = connection.roundtrip_within(ANSWER_LIMIT); !done) {
        return std::unexpected(CursorCaptureError::capture_failed("roundtrip for cursor state: " + done.error()));
    }
    if (state.stopped) {
        return std::unexpected(CursorCaptureError::session_stopped());
    }
    const uint32_t width = state.buffer_width;
    const uint32_t height = state.buffer_height;
    // Being off the output or having no size yet is not an error: the caller gets an update with
    // default fields.
    if (!state.over_output || width == 0 || height == 0) {
        return protocol::CursorUpdate{};
    }
    if (!state.format) {
        return std::unexpected(CursorCaptureError::no_constraints());
    }
    const uint32_t format = *state.format;
    // Refused before anything is created: a size the compositor made up must not decide how
    // much we map, nor overflow the stride or the buffer size.
    const auto stride = cursor_stride(width, format);
    // cursor_stride gives no value for a width or format it refuses, and the height is checked
    // here against the same MAX_CURSOR_SIDE bound.
    if (!stride || height > MAX_CURSOR_SIDE) {
        return std::unexpected(CursorCaptureError::capture_failed(
            fmt::format("cursor size {}x{} is beyond {}x{}", width, height, MAX_CURSOR_SIDE, MAX_CURSOR_SIDE)));
    }
    // Holds the wl_buffer, the descriptor and the size that the read below needs, and lives until
    // this call returns.
    auto memory = create_shm_buffer(state.shm.get(), width, height, *stride, format);
    if (!memory) {
        return std::unexpected(CursorCaptureError::shm(memory.error().to_string()));
    }

    state.ready = false;
    state.failed = false;
    // The frame is created, given the buffer, fully damaged and then captured, in the order the
    // protocol expects.
    WlProxy<ext_image_copy_capture_frame_v1> frame(ext_image_copy_capture_session_v1_create_frame(state.session.get()));
    ext_image_copy_capture_frame_v1_add_listener(frame.get(), &FRAME_LISTENER, &state);
    ext_image_copy_capture_frame_v1_attach_buffer(frame.get(), memory->buffer.get());
    ext_image_copy_capture_frame_v1_damage_buffer(frame.get(), 0, 0, static_cast<int32_t>(width),
                                                  static_cast<int32_t>(height));
    ext_image_copy_capture_frame_v1_capture(frame.get());

    // The frame is destroyed on every way out (the protocol wants it gone before the next
    // one), then the buffer, the pool and the memory file.
    for (int roundtrips = 0; roundtrips < FRAME_ROUNDTRIPS; ++roundtrips) {
        // With ANSWER_LIMIT at 2 s and 51 roundtrips, a compositor that answers each roundtrip
        // slowly can hold this loop for about 102 s before it gives up.
        if (state.failed) {
            return std::unexpected(CursorCaptureError::capture_failed("compositor reported failure"));
        }
        if (state.ready) {
            // The frame proxy is dropped first, and the pixels are then read straight from the
            // shared-memory file.
            frame.reset();
            auto rgba = read_shm_to_rgba_preserving_alpha(memory->fd.get(), memory->size, width, height, *stride,
                                                          format);
            if (!rgba) {
                return std::unexpected(rgba.error());
            }
            return protocol::CursorUpdate{
                .x = state.x,
                .y = state.y,
                .hotspot_x = state.hotspot_x,
                .hotspot_y = state.hotspot_y,
                .width = width,
                .height = height,
                .visible = true,
                .image_rgba = std::move(*rgba),
            };
        }
        // A failed or timed-out roundtrip ends the capture at once, without waiting for the frame.
        if (auto done = connection.roundtrip_within(ANSWER_LIMIT); !done) {
            return std::unexpected(CursorCaptureError::capture_failed("roundtrip for cursor frame: " + done.error()));
        }
    }
    // Reached when all 51 roundtrips finished without the frame becoming ready or failing.
    return std::unexpected(CursorCaptureError::capture_failed("timed out waiting for cursor frame"));
}

}  // namespace zephrane::compositor
