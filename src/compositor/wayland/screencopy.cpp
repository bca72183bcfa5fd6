/*
 * Grabs frames of the compositor's output through wlr-screencopy into shared memory. connect's
 * registry listener binds wl_shm, the first wl_output and the screencopy manager into
 * CaptureState, and the frame listener fills the same state with the chosen buffer offer and the
 * done, ready and failed flags. capture_pixels reuses a frame still pending from an earlier
 * only_changed capture or calls request_frame, which waits for the offers, keeps or recreates the
 * buffer through keep_buffer and asks for a copy. wait_for_frame then dispatches until the frame
 * is ready or fails. The pending frame, the buffer and captured_once carry over from one capture
 * to the next.
 */
#include "compositor/wayland/screencopy.h"

#include <wayland-client.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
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
    // Null until the registry binds them; connect fails if any of the three is still null.
    WlProxy<wl_shm> shm;
    WlProxy<wl_output> output;
    WlProxy<zwlr_screencopy_manager_v1> manager;
    // The version actually bound: 3 or more lets request_frame wait for buffer_done, 2 or more
    // allows copy_with_damage.
    uint32_t manager_version = 0;
    // The best offer so far, chosen by offer_replaces; it and the three flags below are cleared by
    // each request_frame, while format_logged stays set after the first log.
    std::optional<BufferOffer> offer;
    bool buffer_done = false;
    bool ready = false;
    bool failed = false;
    bool format_logged = false;
};

// How often a still output's compositor is asked for a roundtrip, to notice a hung one.
constexpr std::chrono::seconds LIVENESS_INTERVAL{1};

// Only the first announced output is bound and later ones are skipped; wl_shm is bound at version
// 1 and the manager at most at 3, so an announced 2 binds 2 and an announced 4 binds 3.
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
        state.manager_version = std::min(version, 3u);
        state.manager.reset(bind_global<zwlr_screencopy_manager_v1>(
            registry, name, zwlr_screencopy_manager_v1_interface, state.manager_version));
    }
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER{.global = on_global, .global_remove = on_global_remove};

// Every offer is logged, but only one that offer_replaces accepts is recorded.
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

// Only the arrival matters here; the timestamp arguments are dropped.
void on_ready(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
    static_cast<CaptureState*>(data)->ready = true;
}

void on_failed(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<CaptureState*>(data)->failed = true;
    log()->error("Screencopy frame capture failed");
}

void on_damage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_linux_dmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void on_buffer_done(void* data, zwlr_screencopy_frame_v1*) { static_cast<CaptureState*>(data)->buffer_done = true; }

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

// Example: a 3-byte offer recorded, then a 4-byte one arrives, which replaces it; with a 4-byte
// offer recorded, a 3-byte one is refused. An unsupported format never is taken, so with only such
// offers the offer stays empty and request_frame fails with "no buffer info received".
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

// Members go before the connection they live on (members before the base).
struct ScreenCapturer::Impl : WaylandClient<CaptureState> {
    // The capture request in flight (kept while waiting for a change), and what it asked.
    WlProxy<zwlr_screencopy_frame_v1> frame{};
    // The cursor choice and copy mode of the frame in flight; capture_pixels compares the first
    // with the next request, wait_for_frame reads the second to choose how to wait.
    bool frame_cursor = false;
    bool frame_with_damage = false;
    // The buffer of the current offer, reused while the offer stays the same.
    std::optional<ShmBuffer> buffer{};
    BufferOffer buffer_offer{};
    // Set after the first capture that did not fail; until then every copy is a plain one.
    bool captured_once = false;
    // Time of the last arrived frame or liveness roundtrip, used to space out the roundtrips made
    // while the output is still.
    std::chrono::steady_clock::time_point last_answer = std::chrono::steady_clock::now();

    std::expected<void, CaptureError> request_frame(const CaptureRequest& request);
    std::expected<void, CaptureError> keep_buffer(const BufferOffer& offer);
    std::expected<bool, CaptureError> wait_for_frame(const CaptureRequest& request);
};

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
    // The checks run in this order, so with several globals missing the first one named decides
    // the error.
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

uint64_t ScreenCapturer::roundtrips() const { return impl_->connection.roundtrips(); }
uint64_t ScreenCapturer::dispatches() const { return impl_->connection.dispatches(); }

std::expected<void, CaptureError> ScreenCapturer::Impl::request_frame(const CaptureRequest& request) {
    auto& capture = *state;
    // Clearing the results before capture_output keeps events of an earlier frame from counting
    // for this one.
    capture.offer.reset();
    capture.buffer_done = false;
    capture.ready = false;
    capture.failed = false;
    frame.reset(zwlr_screencopy_manager_v1_capture_output(capture.manager.get(), request.overlay_cursor ? 1 : 0,
                                                          capture.output.get()));
    zwlr_screencopy_frame_v1_add_listener(frame.get(), &FRAME_LISTENER, &capture);
    frame_cursor = request.overlay_cursor;
    // Version 3 closes the offers with buffer_done; before it, only a roundtrip tells.
    auto offered = capture.manager_version >= 3
                       ? connection.dispatch_for_answer([&] { return capture.buffer_done || capture.failed; })
                       : connection.roundtrip();
    // Every failure path drops the frame, so the next capture starts a fresh request instead of
    // waiting on a broken one.
    if (!offered) {
        frame.reset();
        return std::unexpected(CaptureError::capture_failed("waiting for buffer info: " + offered.error()));
    }
    if (capture.failed) {
        frame.reset();
        return std::unexpected(CaptureError::capture_failed("compositor reported failure"));
    }
    if (!capture.offer) {
        frame.reset();
        return std::unexpected(CaptureError::capture_failed("no buffer info received"));
    }
    const BufferOffer offer = *capture.offer;
    if (!capture.format_logged) {
        log()->info("Screencopy format: {} ({}), {}x{} stride={}", screen_format(offer.format)->capture_name,
                    offer.format, offer.width, offer.height, offer.stride);
        capture.format_logged = true;
    }
    if (auto kept = keep_buffer(offer); !kept) {
        frame.reset();
        return std::unexpected(kept.error());
    }
    // The first capture takes the output as it is; later ones may wait for a change.
    frame_with_damage = request.only_changed && captured_once && capture.manager_version >= 2;
    if (frame_with_damage) {
        zwlr_screencopy_frame_v1_copy_with_damage(frame.get(), buffer->buffer.get());
    } else {
        zwlr_screencopy_frame_v1_copy(frame.get(), buffer->buffer.get());
    }
    return {};
}

// Reuses the buffer when all four offer fields match. Otherwise the old buffer is dropped first,
// so after a failed creation no buffer is kept and the next call creates one again.
std::expected<void, CaptureError> ScreenCapturer::Impl::keep_buffer(const BufferOffer& offer) {
    if (buffer && buffer_offer == offer) {
        return {};
    }
    buffer.reset();
    auto created = create_shm_buffer(state->shm.get(), offer.width, offer.height, offer.stride, offer.format);
    if (!created) {
        return std::unexpected(created.error());
    }
    if (auto mapped = map_shm_buffer(*created); !mapped) {
        return std::unexpected(mapped.error());
    }
    buffer = std::move(*created);
    // capture_pixels takes size, stride and format from this record, so it always describes the
    // buffer actually filled.
    buffer_offer = offer;
    return {};
}

// True once the frame is in the buffer; false when a wait for a change ran out first.
std::expected<bool, CaptureError> ScreenCapturer::Impl::wait_for_frame(const CaptureRequest& request) {
    auto& capture = *state;
    auto arrived = [&] { return capture.ready || capture.failed; };
    // In damage mode a timeout is no error: false means nothing changed, and the frame is kept so
    // a later capture with the same request can collect it.
    if (frame_with_damage) {
        auto changed = connection.dispatch_until(arrived, request.change_wait);
        if (!changed) {
            frame.reset();
            return std::unexpected(CaptureError::capture_failed("waiting for frame: " + changed.error()));
        }
        if (!*changed) {
            // A still output sends nothing: make sure the compositor still answers at all.
            const auto now = std::chrono::steady_clock::now();
            // A roundtrip is made at most once per LIVENESS_INTERVAL: with a 100 ms change_wait, a
            // call 0.95 s after the last answer makes none, and the one at about 1.05 s makes one.
            if (now - last_answer >= LIVENESS_INTERVAL) {
                if (auto alive = connection.roundtrip(); !alive) {
                    frame.reset();
                    return std::unexpected(CaptureError::capture_failed("roundtrip while still: " + alive.error()));
                }
                last_answer = std::chrono::steady_clock::now();
            }
            // The liveness roundtrip can itself dispatch the frame's ready or failed event, so the
            // flags are read again instead of returning false.
            return arrived();
        }
    } else if (auto done = connection.dispatch_for_answer(arrived); !done) {
        frame.reset();
        return std::unexpected(CaptureError::capture_failed("waiting for frame: " + done.error()));
    }
    return true;
}

std::expected<std::optional<PixelView>, CaptureError> ScreenCapturer::capture_pixels(const CaptureRequest& request) {
    auto& impl = *impl_;
    // A request in flight serves only a later one that asks the same.
    if (impl.frame && (impl.frame_cursor != request.overlay_cursor || !request.only_changed)) {
        impl.frame.reset();
    }
    if (!impl.frame) {
        if (auto requested = impl.request_frame(request); !requested) {
            return std::unexpected(requested.error());
        }
    }
    auto arrived = impl.wait_for_frame(request);
    if (!arrived) {
        return std::unexpected(arrived.error());
    }
    // The output did not change in time; the frame stays pending for the next call.
    if (!*arrived) {
        return std::nullopt;
    }
    impl.last_answer = std::chrono::steady_clock::now();
    // The frame is dropped before the failure check, so a failed capture still lets the next call
    // request a new one.
    impl.frame.reset();
    if (impl.state->failed) {
        return std::unexpected(CaptureError::capture_failed("compositor reported failure"));
    }
    impl.captured_once = true;
    const BufferOffer& offer = impl.buffer_offer;
    const auto format = screen_format(offer.format);
    if (!format) {
        return std::unexpected(CaptureError::shm(fmt::format("unsupported format {}", offer.format)));
    }
    const ShmBuffer& memory = *impl.buffer;
    // The view is handed out only after the stride, the mapping length and the memory file's size
    // were checked against width, height and bytes per pixel.
    if (auto checked = check_shm_bounds(memory.fd.get(), memory.mapping.length(), offer.width, offer.height,
                                        offer.stride, format->bytes_per_pixel);
        !checked) {
        return std::unexpected(CaptureError::shm(checked.error()));
    }
    // The view points into the kept mapping and stays valid only while the buffer is not replaced.
    return PixelView{memory.mapping.data(), offer.width, offer.height, offer.stride, format->bytes_per_pixel,
                     format->blue_first};
}

std::expected<RgbaFrame, CaptureError> ScreenCapturer::capture_frame(bool overlay_cursor) {
    // Without only_changed, wait_for_frame takes the dispatch_for_answer path, which yields true
    // or an error but never false.
    auto pixels = capture_pixels(CaptureRequest{.overlay_cursor = overlay_cursor});
    if (!pixels) {
        return std::unexpected(pixels.error());
    }
    // A capture that does not wait for a change always brings a picture.
    const PixelView& view = **pixels;
    // Alpha is not kept, so every output pixel gets alpha 255.
    return RgbaFrame{view.width, view.height, rgba_from_view(view, false)};
}

}  // namespace zephrane::compositor
