#pragma once
// The state behind InputInjector, shared by the files that implement it.
#include <chrono>
#include <cstdint>
#include <set>
#include <utility>

#include "compositor/wayland/connection.h"
#include "compositor/wayland/input_injector.h"
#include "compositor/wayland/wl_proxy.h"

namespace zephrane::compositor {

// What the registry announces.
struct InputState {
    WlProxy<wl_seat> seat;
    WlProxy<zwlr_virtual_pointer_manager_v1> pointer_manager;
    WlProxy<zwp_virtual_keyboard_manager_v1> keyboard_manager;
};

// Longest wait for the compositor to take what we sent.
inline constexpr std::chrono::seconds FLUSH_LIMIT{5};

struct InputInjector::Impl {
    explicit Impl(WaylandClient<InputState> connected) : client(std::move(connected)) {}

    WaylandClient<InputState> client;
    WlProxy<zwlr_virtual_pointer_v1> pointer;
    WlProxy<zwp_virtual_keyboard_v1> keyboard;
    uint32_t modifiers = 0;
    // Pressed through this injector and not yet released.
    std::set<uint32_t> held_keys;
    std::set<uint32_t> held_buttons;

    // Waits until the compositor has handled everything sent so far ("flush: " + the
    // dispatch error, or the time-out).
    std::expected<void, InputError> flush();
    void send_modifiers(uint32_t depressed);
    void release_held();
};

// Event time: wall-clock milliseconds since the epoch, truncated to 32 bits.
uint32_t event_time_ms();

}  // namespace zephrane::compositor
