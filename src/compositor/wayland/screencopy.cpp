#include "compositor/wayland/screencopy.h"

#include <wayland-client.h>

#include <algorithm>
#include <string_view>

#include "common/log.h"
#include "compositor/wayland/connection.h"
#include "compositor/wayland/shm.h"
#include "compositor/wayland/shm_format.h"
#include "compositor/wayland/wl_proxy.h"
#include "protocols/wlr-screencopy-unstable-v1-client-protocol.h"

namespace zephrane::compositor {
namespace {

auto log() {
    static const auto logger = zephrane::logger("zephrane_compositor::screencopy");
    return logger;
}

// What the registry and frame events fill in.
struct CaptureState {
    WlProxy<wl_shm> shm;
    WlProxy<wl_output> output;
    WlProxy<zwlr_screencopy_manager_v1> manager;
    std::optional<BufferOffer> offer;
    bool ready = false;
    bool failed = false;
    bool format_logged = false;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto& state = *static_cast<CaptureState*>(data);
    const std::string_view announced(interface);
    if (announced == wl_output_interface.name) {
        if (!state.output) {
            state.output.reset(bind_global<wl_output>(registry, name, wl_output_interface, std::min(version, 4u)));
        }
    } else if (announced == wl_shm_interface.name) {
        state.shm.reset(bind_global<wl_shm>(registry, name, wl_shm_interface, 1));
    } else if (announced == zwlr_screencopy_manager_v1_interface.name) {
        state.manager.reset(bind_global<zwlr_screencopy_manager_v1>(
            registry, name, zwlr_screencopy_manager_v1_interface, std::min(version, 3u)));
    }
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER{.global = on_global, .global_remove = on_global_remove};

void on_buffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
               uint32_t stride) {
    auto& state = *static_cast<CaptureState*>(data);
    const BufferOffer offer{format, width, height, stride};
    log()->debug("Screencopy buffer offer: {}x{} stride={} format={} ({}) {}", width, height, stride, format,
                 offer_name(format), class_tag(format_class(format)));
    if (offer_replaces(state.offer, offer)) {
        state.offer = offer;
    }
}

void on_flags(void*, zwlr_screencopy_frame_v1*, uint32_t) {}

void on_ready(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
    static_cast<CaptureState*>(data)->ready = true;
}

void on_failed(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<CaptureState*>(data)->failed = true;
    log()->error("Screencopy frame capture failed");
}

void on_damage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_linux_dmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void on_buffer_done(void*, zwlr_screencopy_frame_v1*) {}

const zwlr_screencopy_frame_v1_listener FRAME_LISTENER{
    .buffer = on_buffer,
    .flags = on_flags,
    .ready = on_ready,
    .failed = on_failed,
    .damage = on_damage,
    .linux_dmabuf = on_linux_dmabuf,
    .buffer_done = on_buffer_done,
};

}  // namespace

bool offer_replaces(const std::optional<BufferOffer>& recorded, const BufferOffer& offer) {
    switch (format_class(offer.format)) {
        case FormatClass::FourBytes:
            return true;
        case FormatClass::ThreeBytes:
            return !recorded || format_class(recorded->format) == FormatClass::ThreeBytes;
        case FormatClass::Unsupported:
            break;
    }
    return false;
}

struct ScreenCapturer::Impl : WaylandClient<CaptureState> {};

ScreenCapturer::ScreenCapturer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenCapturer::ScreenCapturer(ScreenCapturer&&) noexcept = default;
ScreenCapturer& ScreenCapturer::operator=(ScreenCapturer&&) noexcept = default;
ScreenCapturer::~ScreenCapturer() = default;

std::expected<ScreenCapturer, CaptureError> ScreenCapturer::connect(std::string_view socket_name,
                                                                    std::string_view runtime_dir,
                                                                    const CompositorPeer& peer) {
    auto client = open_client<CaptureState>(socket_name, runtime_dir, peer, &REGISTRY_LISTENER);
    if (!client) {
        return std::unexpected(CaptureError::connect(client.error()));
    }
    auto impl = std::make_unique<Impl>(Impl{std::move(*client)});
    if (!impl->state->shm) {
        return std::unexpected(CaptureError::no_shm());
    }
    if (!impl->state->output) {
        return std::unexpected(CaptureError::no_output());
    }
    if (!impl->state->manager) {
        return std::unexpected(CaptureError::no_screencopy_manager());
    }
    log()->info("Screencopy capturer ready on display {}", socket_name);
    return ScreenCapturer(std::move(impl));
}

bool ScreenCapturer::timed_out() const { return impl_->connection.timed_out(); }

std::expected<RgbaFrame, CaptureError> ScreenCapturer::capture_frame(bool overlay_cursor) {
    auto& connection = impl_->connection;
    auto& state = *impl_->state;
    state.offer.reset();
    state.ready = false;
    state.failed = false;

    WlProxy<zwlr_screencopy_frame_v1> frame(
        zwlr_screencopy_manager_v1_capture_output(state.manager.get(), overlay_cursor ? 1 : 0, state.output.get()));
    zwlr_screencopy_frame_v1_add_listener(frame.get(), &FRAME_LISTENER, &state);
    if (auto done = connection.roundtrip(); !done) {
        return std::unexpected(CaptureError::capture_failed("roundtrip for buffer info: " + done.error()));
    }
    if (!state.offer) {
        return std::unexpected(CaptureError::capture_failed("no buffer info received"));
    }
    const BufferOffer offer = *state.offer;
    if (!state.format_logged) {
        log()->info("Screencopy format: {} ({}), {}x{} stride={}", screen_format(offer.format)->capture_name,
                    offer.format, offer.width, offer.height, offer.stride);
        state.format_logged = true;
    }

    auto memory = create_shm_buffer(state.shm.get(), offer.width, offer.height, offer.stride, offer.format);
    if (!memory) {
        return std::unexpected(memory.error());
    }
    zwlr_screencopy_frame_v1_copy(frame.get(), memory->buffer.get());

    // Roundtrips until the compositor has answered; a failure report wins over ready.
    for (;;) {
        if (state.failed) {
            frame.reset();
            return std::unexpected(CaptureError::capture_failed("compositor reported failure"));
        }
        if (state.ready) {
            frame.reset();
            auto rgba = read_shm_to_rgba(memory->fd.get(), memory->size, offer.width, offer.height, offer.stride,
                                         offer.format);
            if (!rgba) {
                return std::unexpected(rgba.error());
            }
            return RgbaFrame{offer.width, offer.height, std::move(*rgba)};
        }
        if (auto done = connection.roundtrip(); !done) {
            return std::unexpected(CaptureError::capture_failed("roundtrip for frame: " + done.error()));
        }
    }
}

}  // namespace zephrane::compositor
