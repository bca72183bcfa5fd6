#pragma once
// Playing a client's keys, pointer and text into the compositor through a virtual keyboard
// (virtual-keyboard-unstable-v1) and a virtual pointer (wlr-virtual-pointer-unstable-v1) on
// a Wayland connection of its own. Used by one thread. Every operation waits (at most a few
// seconds) until the compositor has handled what it sent.
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "compositor/wayland/connection.h"
#include "compositor/wayland/input_error.h"

namespace zephrane::compositor {

class InputInjector {
public:
    // Connects, binds the first seat and both virtual-input managers, creates the devices on
    // the seat and uploads the US keymap. A compositor without one of them gives
    // MissingGlobal with that interface's name. The socket must be `peer`'s (see
    // WaylandConnection::open).
    static std::expected<InputInjector, InputError> connect(std::string_view socket_name,
                                                            std::string_view runtime_dir, const CompositorPeer& peer);

    InputInjector(InputInjector&&) noexcept;
    InputInjector& operator=(InputInjector&&) noexcept;
    // Releases every key and button pressed through this injector and not released, and
    // clears the modifiers, so that nothing stays held in the compositor's seat for whoever
    // uses it next (the compositor does not release a virtual pointer's buttons itself).
    ~InputInjector();

    // An evdev key code with state 1 (pressed) or 0 (released). Modifier keys update the
    // modifier mask. Failures are logged.
    void key(uint32_t code, uint32_t state);
    // Types UTF-8 text through throw-away keymaps, with held modifiers lifted meanwhile; the
    // US keymap and the modifiers are back in place afterwards, also after a failure.
    std::expected<void, InputError> text(std::string_view text);
    // Moves the pointer to (x, y) of a width x height frame. Positions outside the frame are
    // clamped to its edge pixels; a non-finite position or an empty frame is dropped.
    void pointer_motion_absolute(double x, double y, uint32_t width, uint32_t height);
    // A Linux button code (left 0x110) with state 1 (pressed) or 0 (released).
    void pointer_button(uint32_t button, uint32_t state);
    // Scrolls by the amounts whose magnitude exceeds 0.001; non-finite amounts are dropped.
    void pointer_scroll(double dx, double dy);

    struct Impl;

private:
    explicit InputInjector(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zephrane::compositor
