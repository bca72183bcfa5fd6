/*
 * Connects the input injector, creates its virtual keyboard and pointer on the first seat and
 * turns key, motion, button and scroll calls into protocol requests. Each call ends with a bounded
 * roundtrip. Impl records held keys, held buttons and the modifier mask as events go out. That
 * record lets release_held undo them when the injector is destroyed or replaced by
 * move-assignment. The event methods dereference impl_, so they need an injector that came from
 * connect and has not been moved from.
 */
#include "compositor/wayland/input_injector.h"

#include <wayland-client.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/debug_text.h"
#include "common/log.h"
#include "compositor/wayland/input_injector_impl.h"
#include "compositor/wayland/keymap_upload.h"
#include "compositor/wayland/text_keymap.h"
#include "protocols/virtual-keyboard-unstable-v1-client-protocol.h"
#include "protocols/wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace zephrane::compositor {
namespace {

// State value for a key or button going up, used when releasing what is still held.
constexpr uint32_t RELEASED = 0;
// Per axis, a scroll amount whose magnitude is at or below this is not sent.
constexpr double SCROLL_THRESHOLD = 0.001;
constexpr auto DEVICE_SETTLE_TIME = std::chrono::milliseconds(200);
// The largest magnitude a wl_fixed_t (24.8 bits) carries.
constexpr double FIXED_LIMIT = 8388607.0;

auto log() {
    static const auto logger = zephrane::logger("zephrane_compositor::input");
    return logger;
}

// Only the first wl_seat is bound, at version 8 or lower. A repeated announcement of either
// manager replaces the earlier binding, and the keyboard manager is always bound at version 1.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto& state = *static_cast<InputState*>(data);
    const std::string_view announced(interface);
    if (announced == wl_seat_interface.name) {
        if (!state.seat) {
            state.seat.reset(bind_global<wl_seat>(registry, name, wl_seat_interface, std::min(version, 8u)));
        }
    } else if (announced == zwlr_virtual_pointer_manager_v1_interface.name) {
        state.pointer_manager.reset(bind_global<zwlr_virtual_pointer_manager_v1>(
            registry, name, zwlr_virtual_pointer_manager_v1_interface, std::min(version, 2u)));
    } else if (announced == zwp_virtual_keyboard_manager_v1_interface.name) {
        state.keyboard_manager.reset(bind_global<zwp_virtual_keyboard_manager_v1>(
            registry, name, zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}

// Removals are ignored; proxies already bound stay as they are.
void on_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER{.global = on_global, .global_remove = on_global_remove};

// A coordinate of a frame `extent` pixels wide as a pixel index within it.
uint32_t pixel_within(double position, uint32_t extent) {
    // Clamps, then truncates toward zero: 2000.4 in a 1920-wide frame gives 1919, -3 gives 0 and
    // 10.9 gives 10. extent must be nonzero, since extent - 1 would wrap.
    return static_cast<uint32_t>(std::clamp(position, 0.0, static_cast<double>(extent - 1)));
}

// Clamping keeps the value inside what a wl_fixed_t holds, so 1e9 is sent as 8388607.
wl_fixed_t fixed_amount(double amount) { return wl_fixed_from_double(std::clamp(amount, -FIXED_LIMIT, FIXED_LIMIT)); }

}  // namespace

// A clock before the epoch gives 0. The cast keeps only the low 32 bits, so the value wraps about
// every 49.7 days.
uint32_t event_time_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) {
        return 0;
    }
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// Blocks until the compositor answers a roundtrip or FLUSH_LIMIT passes; either failure is
// reported as Inject with a flush prefix.
std::expected<void, InputError> InputInjector::Impl::flush() {
    if (auto done = client.connection.roundtrip_within(FLUSH_LIMIT); !done) {
        return std::unexpected(InputError::inject("flush: " + done.error()));
    }
    return {};
}

void InputInjector::Impl::send_modifiers(uint32_t depressed) {
    zwp_virtual_keyboard_v1_modifiers(keyboard.get(), depressed, 0, 0, 0);
}

void InputInjector::Impl::release_held() {
    // Nothing held means no requests and no roundtrip.
    if (held_keys.empty() && held_buttons.empty() && modifiers == 0) {
        return;
    }
    log()->debug("Releasing {} held keys and {} held buttons", held_keys.size(), held_buttons.size());
    const uint32_t time = event_time_ms();
    // All requests share one timestamp. Keys go up first, then the mask is cleared, then the
    // buttons are released under a single frame.
    for (uint32_t code : held_keys) {
        zwp_virtual_keyboard_v1_key(keyboard.get(), time, code, RELEASED);
    }
    if (modifiers != 0) {
        send_modifiers(0);
    }
    for (uint32_t button : held_buttons) {
        zwlr_virtual_pointer_v1_button(pointer.get(), time, button, RELEASED);
    }
    if (!held_buttons.empty()) {
        zwlr_virtual_pointer_v1_frame(pointer.get());
    }
    // The state is cleared before flushing, so a failed flush still leaves nothing recorded. The
    // failure is only logged, because destruction and move-assignment cannot report it.
    held_keys.clear();
    held_buttons.clear();
    modifiers = 0;
    if (auto flushed = flush(); !flushed) {
        log()->warn("Releasing held input failed: {}", flushed.error().to_string());
    }
}

InputInjector::InputInjector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InputInjector::InputInjector(InputInjector&&) noexcept = default;
// Releases what this injector holds before taking over the other's Impl, because the old
// connection goes away with the assignment. Self-assignment changes nothing.
InputInjector& InputInjector::operator=(InputInjector&& other) noexcept {
    if (this != &other) {
        if (impl_) {
            impl_->release_held();
        }
        impl_ = std::move(other.impl_);
    }
    return *this;
}

InputInjector::~InputInjector() {
    // A moved-from injector has no Impl and nothing to release.
    if (impl_) {
        impl_->release_held();
    }
}

std::expected<InputInjector, InputError> InputInjector::connect(std::string_view socket_name,
                                                                std::string_view runtime_dir,
                                                                const CompositorPeer& peer) {
    auto client = open_client<InputState>(socket_name, runtime_dir, peer, &REGISTRY_LISTENER);
    if (!client) {
        return std::unexpected(InputError::connect(client.error()));
    }
    // Globals are checked in the order seat, pointer manager, keyboard manager, and the first one
    // missing is reported.
    const InputState& state = *client->state;
    if (!state.seat) {
        return std::unexpected(InputError::missing_global(wl_seat_interface.name));
    }
    if (!state.pointer_manager) {
        return std::unexpected(InputError::missing_global(zwlr_virtual_pointer_manager_v1_interface.name));
    }
    if (!state.keyboard_manager) {
        return std::unexpected(InputError::missing_global(zwp_virtual_keyboard_manager_v1_interface.name));
    }
    auto impl = std::make_unique<Impl>(std::move(*client));
    // The client has moved into Impl, so the bound globals are read again through it.
    InputState& bound = *impl->client.state;
    impl->pointer.reset(
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(bound.pointer_manager.get(), bound.seat.get()));
    impl->keyboard.reset(
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(bound.keyboard_manager.get(), bound.seat.get()));
    // A keymap failure is returned as the Inject error upload_keymap made, not as a Connect error.
    if (auto uploaded = upload_keymap(impl->keyboard.get(), BASE_KEYMAP); !uploaded) {
        return std::unexpected(uploaded.error());
    }
    // Makes sure the compositor has created both devices and taken the keymap before the settle
    // pause starts.
    if (auto done = impl->client.connection.roundtrip_within(FLUSH_LIMIT); !done) {
        return std::unexpected(InputError::connect("roundtrip after device creation: " + done.error()));
    }
    // A seat that had no keyboard or pointer (none before this injector, or an earlier one's
    // gone) announces them now, and each client asks for its own keyboard and pointer in
    // answer. A key sent before a client has its keyboard reaches it only inside the enter
    // event, which clients do not type, so the first events wait for them a moment.
    std::this_thread::sleep_for(DEVICE_SETTLE_TIME);
    log()->info("Input injector connected to {}", escape_control(socket_name, false));
    return InputInjector(std::move(impl));
}

void InputInjector::key(uint32_t code, uint32_t state) {
    Impl& impl = *impl_;
    // Only bit 0 of state decides pressed, so state 3 counts as a press in the held set and in the
    // modifier mask.
    const bool pressed = (state & 1) != 0;
    zwp_virtual_keyboard_v1_key(impl.keyboard.get(), event_time_ms(), code, state);
    if (pressed) {
        impl.held_keys.insert(code);
    } else {
        impl.held_keys.erase(code);
    }
    // For a modifier key with bit b, a press ORs b into the mask and a release clears it, and the
    // new mask is sent each time; other keys leave it alone.
    if (const uint32_t bit = modifier_bit(code); bit != 0) {
        impl.modifiers = pressed ? (impl.modifiers | bit) : (impl.modifiers & ~bit);
        impl.send_modifiers(impl.modifiers);
    }
    if (auto flushed = impl.flush(); !flushed) {
        log()->error("Key inject flush failed: {}", flushed.error().to_string());
    }
}

void InputInjector::pointer_motion_absolute(double x, double y, uint32_t width, uint32_t height) {
    // Non-finite input is dropped before clamping, because a NaN survives clamp and cannot be
    // turned into a pixel index.
    if (!std::isfinite(x) || !std::isfinite(y)) {
        log()->debug("Pointer motion dropped: position ({}, {}) is not finite", x, y);
        return;
    }
    // Also protects pixel_within, which needs a nonzero extent; otherwise (2000.4, -3) in
    // 1920x1080 goes out as (1919, 0).
    if (width == 0 || height == 0) {
        log()->debug("Pointer motion dropped: empty frame {}x{}", width, height);
        return;
    }
    Impl& impl = *impl_;
    zwlr_virtual_pointer_v1_motion_absolute(impl.pointer.get(), event_time_ms(), pixel_within(x, width),
                                            pixel_within(y, height), width, height);
    zwlr_virtual_pointer_v1_frame(impl.pointer.get());
    (void)impl.flush();
}

void InputInjector::pointer_button(uint32_t button, uint32_t state) {
    Impl& impl = *impl_;
    zwlr_virtual_pointer_v1_button(impl.pointer.get(), event_time_ms(), button, state);
    zwlr_virtual_pointer_v1_frame(impl.pointer.get());
    // The held set follows bit 0 of state, like key; the flush result is ignored here.
    if ((state & 1) != 0) {
        impl.held_buttons.insert(button);
    } else {
        impl.held_buttons.erase(button);
    }
    (void)impl.flush();
}

void InputInjector::pointer_scroll(double dx, double dy) {
    if (!std::isfinite(dx) || !std::isfinite(dy)) {
        log()->debug("Scroll dropped: amount ({}, {}) is not finite", dx, dy);
        return;
    }
    Impl& impl = *impl_;
    // Both axes share one timestamp and one frame, vertical first. dx 0.0005 with dy 2.5 sends
    // only a vertical 2.5. The frame is sent even when neither axis passes the threshold.
    const uint32_t time = event_time_ms();
    if (std::abs(dy) > SCROLL_THRESHOLD) {
        zwlr_virtual_pointer_v1_axis(impl.pointer.get(), time, WL_POINTER_AXIS_VERTICAL_SCROLL, fixed_amount(dy));
    }
    if (std::abs(dx) > SCROLL_THRESHOLD) {
        zwlr_virtual_pointer_v1_axis(impl.pointer.get(), time, WL_POINTER_AXIS_HORIZONTAL_SCROLL, fixed_amount(dx));
    }
    zwlr_virtual_pointer_v1_frame(impl.pointer.get());
    (void)impl.flush();
}

}  // namespace zephrane::compositor
